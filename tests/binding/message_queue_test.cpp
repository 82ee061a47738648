#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/window_messages.h"

namespace {

TEST(WindowMessageQueue, OneThreadsMessagesArriveInOrder) {
  platform::WindowMessageQueue queue;
  int wakes = 0;
  queue.SetWakeHandler([&] { ++wakes; });
  for (std::uintptr_t i = 0; i < 1000; ++i) ASSERT_TRUE(queue.Post(1025, i, nullptr));
  EXPECT_EQ(wakes, 1);  // one wake until the window drains
  queue.BeginDrain();
  platform::WindowMessage message;
  for (std::uintptr_t i = 0; i < 1000; ++i) {
    ASSERT_TRUE(queue.Take(message));
    EXPECT_EQ(message.wParam, i);
  }
  EXPECT_FALSE(queue.Take(message));
  queue.Post(1025, 0, nullptr);
  EXPECT_EQ(wakes, 2);
}

TEST(WindowMessageQueue, EightProducersLoseNothingAndKeepTheirOwnOrder) {
  platform::WindowMessageQueue queue;
  constexpr int kThreads = 8;
  constexpr std::uintptr_t kEach = 20000;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (std::uintptr_t i = 0; i < kEach; ++i) queue.Post(1026 + t, i, nullptr);
    });
  }
  std::vector<std::uintptr_t> next(kThreads, 0);
  std::size_t received = 0;
  platform::WindowMessage message;
  while (received < kThreads * kEach) {
    queue.BeginDrain();
    while (queue.Take(message)) {
      const int producer = static_cast<int>(message.number) - 1026;
      ASSERT_GE(producer, 0);
      ASSERT_LT(producer, kThreads);
      ASSERT_EQ(message.wParam, next[producer]) << "producer " << producer;
      ++next[producer];
      ++received;
    }
  }
  for (auto& p : producers) p.join();
  EXPECT_FALSE(queue.Take(message));
  EXPECT_EQ(received, kThreads * kEach);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kEach);
}

TEST(WindowMessageQueue, AClosedQueueRefusesPosts) {
  platform::WindowMessageQueue queue;
  queue.SetOpen(false);
  EXPECT_FALSE(queue.Post(1025, 1, nullptr));
  queue.SetOpen(true);
  EXPECT_TRUE(queue.Post(1025, 2, nullptr));
  platform::WindowMessage message;
  ASSERT_TRUE(queue.Take(message));
  EXPECT_EQ(message.wParam, 2u);
}

}  // namespace

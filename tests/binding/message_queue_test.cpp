/*
 * Checks a queue that carries numbered texts from posting threads to one taking thread. A
 * successful Post hands the message to the queue, and Take hands it on to the taker, who destroys
 * it. The wake handler runs on the first post and then stays quiet until ReleaseWake arms it
 * again.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/window_messages.h"

namespace {

using platform::WindowMessage;

// The size is passed along, so a text may hold NUL bytes. The caller owns the message until a Post
// succeeds.
WindowMessage* Text(unsigned number, const std::string& text) {
  return WindowMessage::Create(number, text.data(), text.size());
}

TEST(WindowMessageQueue, OneThreadsMessagesArriveInOrderWithTheirTexts) {
  platform::WindowMessageQueue queue;
  int wakes = 0;
  queue.SetWakeHandler([&] { ++wakes; });
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(queue.Post(Text(1025, std::to_string(i))));
  EXPECT_EQ(wakes, 1);  // one wake until the window has drained
  for (int i = 0; i < 1000; ++i) {
    WindowMessage* message = queue.Take();
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->Number(), 1025u);
    EXPECT_EQ(std::string(message->Data(), message->Size()), std::to_string(i));
    WindowMessage::Destroy(message);
  }
  EXPECT_EQ(queue.Take(), nullptr);
  queue.Post(Text(1025, ""));
  EXPECT_EQ(wakes, 1);  // still draining: no new wake
  WindowMessage::Destroy(queue.Take());
  // The order matters: a message posted after the last empty Take but before this call wakes
  // nobody, so the taker must look once more after releasing.
  queue.ReleaseWake();
  EXPECT_EQ(queue.Take(), nullptr);
  queue.Post(Text(1025, ""));
  EXPECT_EQ(wakes, 2);
}

TEST(WindowMessageQueue, TextsKeepEveryByteAndEndInANul) {
  // The length is given because the literal holds a NUL; without it the string would end after
  // "a".
  const std::string text("a\0b\xff", 4);
  WindowMessage* message = Text(1026, text);
  EXPECT_EQ(std::string(message->Data(), message->Size()), text);
  EXPECT_EQ(message->Data()[4], '\0');
  WindowMessage::Destroy(message);
}

TEST(WindowMessageQueue, EightProducersLoseNothingAndKeepTheirOwnOrder) {
  platform::WindowMessageQueue queue;
  constexpr int kThreads = 8;
  constexpr int kEach = 20000;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      // The number names the producer and the text its count: producer 3 sends 1029 with "0", "1"
      // and so on.
      for (int i = 0; i < kEach; ++i) queue.Post(Text(1026 + t, std::to_string(i)));
    });
  }
  std::vector<int> next(kThreads, 0);
  int received = 0;
  // The loop ends by count, since an empty queue may only mean that the producers have not caught
  // up. No wake handler is set, so it polls.
  while (received < kThreads * kEach) {
    queue.ReleaseWake();
    while (WindowMessage* message = queue.Take()) {
      const int producer = static_cast<int>(message->Number()) - 1026;
      ASSERT_GE(producer, 0);
      ASSERT_LT(producer, kThreads);
      // One expected count per producer shows loss, duplicates and reordering alike, while the
      // interleaving between producers stays free.
      ASSERT_EQ(message->Data(), std::to_string(next[producer])) << "producer " << producer;
      ++next[producer];
      ++received;
      WindowMessage::Destroy(message);
    }
  }
  for (auto& p : producers) p.join();
  EXPECT_EQ(queue.Take(), nullptr);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kEach);
}

TEST(WindowMessageQueue, AClosedQueueRefusesPostsAndLeavesTheMessageWithTheSender) {
  platform::WindowMessageQueue queue;
  queue.SetOpen(false);
  WindowMessage* refused = Text(1025, "refused");
  EXPECT_FALSE(queue.Post(refused));
  // The refused message still belongs to the sender and would leak if not destroyed here.
  WindowMessage::Destroy(refused);
  queue.SetOpen(true);
  EXPECT_TRUE(queue.Post(Text(1025, "taken")));
  WindowMessage* message = queue.Take();
  ASSERT_NE(message, nullptr);
  EXPECT_STREQ(message->Data(), "taken");
  WindowMessage::Destroy(message);
}

}  // namespace

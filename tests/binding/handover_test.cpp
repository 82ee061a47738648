#include "platform/handover.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(PublishedText, ReadersSeeWholeVersionsWhileTheOwnerPublishes) {
  platform::PublishedText text;
  EXPECT_EQ(text.Read(), "");
  // Every version is one letter repeated, of a length that leaves the short-string buffer: a
  // torn or freed version shows as mixed letters or as a sanitizer report.
  auto version = [](int i) { return std::string(40 + i % 7, static_cast<char>('a' + i % 26)); };
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const std::string seen = text.Read();
        if (!seen.empty() && seen.find_first_not_of(seen[0]) != std::string::npos) ++bad;
      }
    });
  }
  for (int i = 0; i < 20000; ++i) text.Publish(version(i));
  done.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(text.Read(), version(19999));
}

TEST(LatestSlot, KeepsOnlyTheLatestAndTellsWhenItWasEmpty) {
  platform::LatestSlot<int> slot;
  EXPECT_EQ(slot.Take(), nullptr);
  EXPECT_TRUE(slot.Put(std::make_unique<int>(1)));   // empty: the taker must be told
  EXPECT_FALSE(slot.Put(std::make_unique<int>(2)));  // replaces 1, already told
  EXPECT_FALSE(slot.Put(std::make_unique<int>(3)));
  std::unique_ptr<int> taken = slot.Take();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(*taken, 3);
  EXPECT_EQ(slot.Take(), nullptr);
  EXPECT_TRUE(slot.Put(std::make_unique<int>(4)));
}

TEST(LatestSlot, NoValueIsLeftWithoutANoticeWhenSeveralThreadsPut) {
  // A put that finds the slot empty is a notice, and the taker takes once per notice, as the
  // window does with its wakes. However the puts and takes interleave, once every notice has
  // been handled the slot must be empty. Leaks and double frees show under the sanitizers.
  platform::LatestSlot<std::string> slot;
  std::atomic<int> notices{0};
  std::atomic<bool> puttersDone{false};
  int taken = 0;
  std::thread taker([&] {
    int handled = 0;
    while (!puttersDone.load() || handled < notices.load()) {
      if (handled == notices.load()) {
        std::this_thread::yield();
        continue;
      }
      ++handled;
      if (slot.Take() != nullptr) ++taken;
    }
  });
  std::vector<std::thread> putters;
  for (int t = 0; t < 3; ++t) {
    putters.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        auto value = std::make_unique<std::string>(std::to_string(t * 100000 + i) + "-long-text");
        if (slot.Put(std::move(value))) ++notices;
      }
    });
  }
  for (std::thread& t : putters) t.join();
  puttersDone.store(true);
  taker.join();
  EXPECT_EQ(slot.Take(), nullptr) << "a value was left without a notice";
  EXPECT_GE(taken, 1);
  EXPECT_LE(taken, notices.load());
}

}  // namespace

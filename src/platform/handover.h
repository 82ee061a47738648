// Handing values between the window's thread and the simulator's threads without either one
// waiting for the other.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// A text that one thread, its owner, replaces now and then, and that any thread reads without
// taking a lock: a reader copies the version that is current, and a replaced version is freed
// only once no reader can still be copying it.
class PublishedText {
 public:
  PublishedText();
  ~PublishedText();
  PublishedText(const PublishedText&) = delete;
  PublishedText& operator=(const PublishedText&) = delete;

  // Owner's thread only.
  void Publish(std::string text);
  // Any thread. Never waits.
  std::string Read() const;

 private:
  std::atomic<const std::string*> current_;
  mutable std::atomic<int> readers_{0};
  std::vector<const std::string*> retired_;  // owner's thread only
};

// A one-place mailbox for a value where only the latest one matters (a display refresh): a value
// not yet taken is replaced by the next one put, so whatever the number of puts, at most one value
// waits.
template <typename T>
class LatestSlot {
 public:
  LatestSlot() = default;
  ~LatestSlot() { delete slot_.load(std::memory_order_acquire); }
  LatestSlot(const LatestSlot&) = delete;
  LatestSlot& operator=(const LatestSlot&) = delete;

  // Any thread. True when the slot was empty: whoever takes the values must then be told that
  // there is one to take. A value that replaced another one is covered by the earlier notice.
  bool Put(std::unique_ptr<T> value) {
    std::unique_ptr<T> replaced(slot_.exchange(value.release(), std::memory_order_acq_rel));
    return replaced == nullptr;
  }
  // Any thread. The value waiting, now the caller's, or null.
  std::unique_ptr<T> Take() {
    return std::unique_ptr<T>(slot_.exchange(nullptr, std::memory_order_acq_rel));
  }

 private:
  std::atomic<T*> slot_{nullptr};
};

}  // namespace platform

// Posting private messages to the window from any thread.
//
// One first-in first-out queue carries every message, so messages from one thread arrive in the
// order they were posted and messages from several threads in the order of their posts. Posting
// never blocks on the window's thread: it links the message into a lock-free list and, when the
// queue was idle, asks the window (through the wake handler) to come and drain it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace platform {

// One message: a number and a payload of bytes (a text, or nothing). The payload lives in the
// same allocation as the message, so a posted line costs one allocation and little more memory
// than its own characters while it waits in the queue.
class WindowMessage {
 public:
  // A new message owning a copy of size bytes at data, followed by a NUL; null when no memory
  // can be had.
  static WindowMessage* Create(unsigned number, const char* data = nullptr, std::size_t size = 0);
  static void Destroy(WindowMessage* message);

  unsigned Number() const { return number_; }
  const char* Data() const { return reinterpret_cast<const char*>(this + 1); }
  std::size_t Size() const { return size_; }

 private:
  friend class WindowMessageQueue;
  WindowMessage() = default;
  std::atomic<WindowMessage*> next_{nullptr};
  unsigned number_ = 0;
  std::uint32_t size_ = 0;
};

class WindowMessageQueue {
 public:
  WindowMessageQueue();
  ~WindowMessageQueue();
  WindowMessageQueue(const WindowMessageQueue&) = delete;
  WindowMessageQueue& operator=(const WindowMessageQueue&) = delete;

  // Any thread. On success the queue owns the message. False only when the window no longer
  // receives (the queue is closed); the message then stays with the caller. Never fails for
  // load.
  bool Post(WindowMessage* message);

  // The window's thread: the oldest queued message, now the caller's, or null.
  WindowMessage* Take();

  // A woken window drains until Take finds nothing. Posts made while it drains wake nobody, so a
  // busy window is not sent a wake for every message. Before it stops, it calls ReleaseWake and
  // takes once more: a message found then was posted while the wake was still held, and the
  // window goes on draining after HoldWake; otherwise the next post wakes it again.
  void ReleaseWake();
  void HoldWake();

  // Called on the posting thread when a message arrives at a queue that had no wake pending.
  void SetWakeHandler(std::function<void()> handler);

  // Open: posts are accepted. Closed: every post fails. The window closes the queue when it stops
  // receiving.
  void SetOpen(bool open);
  bool IsOpen() const { return open_.load(std::memory_order_acquire); }

 private:
  void Link(WindowMessage* message);
  void Wake();

  std::atomic<WindowMessage*> head_;  // newest message; producers exchange it
  WindowMessage* tail_;               // oldest message; consumer only
  WindowMessage stub_;
  std::atomic<bool> wakePending_{false};
  std::atomic<bool> open_{true};
  std::mutex wakeMutex_;  // guards wakeHandler_ against being replaced while it runs
  std::function<void()> wakeHandler_;
};

}  // namespace platform

// Posting private messages to the window from any thread.
//
// One first-in first-out queue carries every message, so messages from one thread arrive in the
// order they were posted and messages from several threads in the order of their posts. Posting
// never blocks on the window's thread: it links one node into a lock-free list and, when the
// queue was idle, asks the window (through the wake handler) to come and drain it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

namespace platform {

struct WindowMessage {
  unsigned number = 0;
  std::uintptr_t wParam = 0;
  void* lParam = nullptr;
};

class WindowMessageQueue {
 public:
  WindowMessageQueue();
  ~WindowMessageQueue();
  WindowMessageQueue(const WindowMessageQueue&) = delete;
  WindowMessageQueue& operator=(const WindowMessageQueue&) = delete;

  // Any thread. True when the message was queued; false only when the window no longer receives
  // (the queue is closed) or no memory could be had for the node. Never fails for load.
  bool Post(unsigned number, std::uintptr_t wParam, void* lParam);

  // The window's thread: the oldest queued message, if any.
  bool Take(WindowMessage& out);

  // The window's thread, before draining: after this, the next post wakes the window again.
  void BeginDrain();
  // The window's thread, when it stops draining with messages still queued and will come back
  // by itself: posts need not wake it until its next BeginDrain.
  void HoldWake();

  // Called on the posting thread when a message arrives at a queue that had no wake pending.
  void SetWakeHandler(std::function<void()> handler);

  // Open: posts are accepted. Closed: every post fails. The window closes the queue when it stops
  // receiving.
  void SetOpen(bool open);
  bool IsOpen() const { return open_.load(std::memory_order_acquire); }

 private:
  struct Node {
    std::atomic<Node*> next{nullptr};
    WindowMessage message;
  };
  void Link(Node* node);
  void Wake();

  std::atomic<Node*> head_;  // newest node; producers exchange it
  Node* tail_;               // oldest node; consumer only
  Node stub_;
  std::atomic<bool> wakePending_{false};
  std::atomic<bool> open_{true};
  std::mutex wakeMutex_;  // guards wakeHandler_ against being replaced while it runs
  std::function<void()> wakeHandler_;
};

}  // namespace platform

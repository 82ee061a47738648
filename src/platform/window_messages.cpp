#include "platform/window_messages.h"

#include <new>
#include <utility>

namespace platform {

WindowMessageQueue::WindowMessageQueue() : head_(&stub_), tail_(&stub_) {}

WindowMessageQueue::~WindowMessageQueue() {
  WindowMessage dropped;
  while (Take(dropped)) {
  }
}

void WindowMessageQueue::Link(Node* node) {
  node->next.store(nullptr, std::memory_order_relaxed);
  Node* previous = head_.exchange(node, std::memory_order_acq_rel);
  previous->next.store(node, std::memory_order_release);
}

bool WindowMessageQueue::Post(unsigned number, std::uintptr_t wParam, void* lParam) {
  if (!IsOpen()) return false;
  Node* node = new (std::nothrow) Node;
  if (node == nullptr) return false;
  node->message = WindowMessage{number, wParam, lParam};
  Link(node);
  if (!wakePending_.exchange(true, std::memory_order_acq_rel)) Wake();
  return true;
}

bool WindowMessageQueue::Take(WindowMessage& out) {
  Node* tail = tail_;
  Node* next = tail->next.load(std::memory_order_acquire);
  if (tail == &stub_) {
    if (next == nullptr) return false;
    tail_ = next;
    tail = next;
    next = next->next.load(std::memory_order_acquire);
  }
  if (next == nullptr) {
    // The newest node is about to be handed out; park the stub behind it first so the list is
    // never empty. A producer that has swapped the head but not linked yet shows up here as
    // "nothing yet": its own wake follows once it has linked.
    if (tail != head_.load(std::memory_order_acquire)) return false;
    Link(&stub_);
    next = tail->next.load(std::memory_order_acquire);
    if (next == nullptr) return false;
  }
  tail_ = next;
  out = tail->message;
  delete tail;
  return true;
}

void WindowMessageQueue::BeginDrain() { wakePending_.store(false, std::memory_order_release); }

void WindowMessageQueue::HoldWake() { wakePending_.store(true, std::memory_order_release); }

void WindowMessageQueue::Wake() {
  std::lock_guard<std::mutex> lock(wakeMutex_);
  if (wakeHandler_) wakeHandler_();
}

void WindowMessageQueue::SetWakeHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(wakeMutex_);
  wakeHandler_ = std::move(handler);
}

void WindowMessageQueue::SetOpen(bool open) { open_.store(open, std::memory_order_release); }

}  // namespace platform

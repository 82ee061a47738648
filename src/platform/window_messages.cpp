#include "platform/window_messages.h"

#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace platform {

WindowMessage* WindowMessage::Create(unsigned number, const char* data, std::size_t size) {
  if (size > std::numeric_limits<std::uint32_t>::max()) return nullptr;
  void* memory = ::operator new(sizeof(WindowMessage) + size + 1, std::nothrow);
  if (memory == nullptr) return nullptr;
  auto* message = new (memory) WindowMessage;
  message->number_ = number;
  message->size_ = static_cast<std::uint32_t>(size);
  char* payload = reinterpret_cast<char*>(message + 1);
  if (size > 0) std::memcpy(payload, data, size);
  payload[size] = '\0';
  return message;
}

void WindowMessage::Destroy(WindowMessage* message) {
  if (message == nullptr) return;
  message->~WindowMessage();
  ::operator delete(message);
}

WindowMessageQueue::WindowMessageQueue() : head_(&stub_), tail_(&stub_) {}

WindowMessageQueue::~WindowMessageQueue() {
  while (WindowMessage* dropped = Take()) WindowMessage::Destroy(dropped);
}

void WindowMessageQueue::Link(WindowMessage* message) {
  message->next_.store(nullptr, std::memory_order_relaxed);
  WindowMessage* previous = head_.exchange(message, std::memory_order_acq_rel);
  previous->next_.store(message, std::memory_order_release);
}

bool WindowMessageQueue::Post(WindowMessage* message) {
  if (message == nullptr || !IsOpen()) return false;
  Link(message);
  if (!wakePending_.exchange(true, std::memory_order_acq_rel)) Wake();
  return true;
}

WindowMessage* WindowMessageQueue::Take() {
  WindowMessage* tail = tail_;
  WindowMessage* next = tail->next_.load(std::memory_order_acquire);
  if (tail == &stub_) {
    if (next == nullptr) return nullptr;
    tail_ = next;
    tail = next;
    next = next->next_.load(std::memory_order_acquire);
  }
  if (next == nullptr) {
    // The newest message is about to be handed out; park the stub behind it first so the list
    // is never empty. A producer that has swapped the head but not linked yet shows up here as
    // "nothing yet": its own wake follows once it has linked.
    if (tail != head_.load(std::memory_order_acquire)) return nullptr;
    Link(&stub_);
    next = tail->next_.load(std::memory_order_acquire);
    if (next == nullptr) return nullptr;
  }
  tail_ = next;
  return tail;
}

void WindowMessageQueue::ReleaseWake() {
  // An exchange, not a store: reading the poster's "wake held" makes its linked message visible
  // to the Take that follows.
  wakePending_.exchange(false, std::memory_order_acq_rel);
}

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

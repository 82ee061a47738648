#include "platform/handover.h"

#include <utility>

namespace platform {

// A reader counts itself in before it loads the current version and out after its copy; the
// owner frees the versions it replaced only when it sees no reader counted in after the
// replacement. Any reader that comes in later loads the new version. Every access is sequentially
// consistent, which is what makes "counted in, then loaded" and "replaced, then counted"
// comparable.

PublishedText::PublishedText() : current_(new std::string) {}

PublishedText::~PublishedText() {
  delete current_.load();
  for (const std::string* old : retired_) delete old;
}

void PublishedText::Publish(std::string text) {
  retired_.push_back(current_.exchange(new std::string(std::move(text))));
  if (readers_.load() != 0) return;  // freed at a later publish, when no reader is in
  for (const std::string* old : retired_) delete old;
  retired_.clear();
}

std::string PublishedText::Read() const {
  readers_.fetch_add(1);
  std::string copy = *current_.load();
  readers_.fetch_sub(1);
  return copy;
}

}  // namespace platform

#include "window/output_log.h"

#include <chrono>
#include <utility>

namespace {

// Writes gathered text at once when this much has gathered.
constexpr std::size_t kWriteAtBytes = 1u << 20;

}  // namespace

OutputLog& ProgramOutputLog() {
  static OutputLog log;
  return log;
}

bool OutputLog::Open(const std::string& path, std::string* error) {
  Close();
  // No writer runs now: the file is the opener's until the writer starts below.
  if (std::string why = file_.CreateForWriting(path); !why.empty()) {
    *error = std::move(why);
    return false;
  }
  std::lock_guard lock(mutex_);
  path_ = path;
  open_ = true;
  stopping_ = false;
  failed_ = false;
  gathered_.clear();
  thread_ = std::thread([this] { Run(); });
  return true;
}

void OutputLog::Close() {
  {
    std::lock_guard lock(mutex_);
    if (!open_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  std::lock_guard lock(mutex_);
  file_.Close();
  open_ = false;
}

bool OutputLog::IsOpen() const {
  std::lock_guard lock(mutex_);
  return open_ && !failed_;
}

void OutputLog::SetFailureHandler(std::function<void(const std::string&)> handler) {
  std::unique_lock lock(mutex_);
  onFailure_ = std::move(handler);
  if (!onFailure_ || untold_.empty()) return;
  const std::string text = std::exchange(untold_, std::string());
  const std::function<void(const std::string&)> tell = onFailure_;
  lock.unlock();
  tell(text);
}

void OutputLog::Write(std::string_view pane, std::string_view text) {
  std::unique_lock lock(mutex_);
  if (!open_ || failed_) return;
  for (;;) {
    const std::size_t end = text.find('\n');
    gathered_ += pane;
    gathered_ += ' ';
    gathered_ += text.substr(0, end);
    gathered_ += '\n';
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  if (gathered_.size() >= kWriteAtBytes) {
    lock.unlock();
    wake_.notify_all();
  }
}

void OutputLog::Run() {
  std::unique_lock lock(mutex_);
  std::string writing;
  for (;;) {
    wake_.wait_for(lock, std::chrono::milliseconds(kFlushMs),
                   [this] { return stopping_ || gathered_.size() >= kWriteAtBytes; });
    writing.swap(gathered_);
    const bool last = stopping_;
    lock.unlock();
    const std::string failure = file_.Append(writing.data(), writing.size());
    writing.clear();
    lock.lock();
    if (!failure.empty()) {
      failed_ = true;
      gathered_.clear();
      const std::string text = "DError: the output log " + path_ + " could not be written (" +
                               failure + "); it ends here, the session goes on";
      std::function<void(const std::string&)> tell = onFailure_;
      if (!tell) untold_ = text;
      lock.unlock();
      if (tell) tell(text);
      return;
    }
    if (last) return;
  }
}

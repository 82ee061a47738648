#include "window/moved_lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <cerrno>
#include <cstring>

#include "platform/error_text.h"

namespace {

// Lines are handed to the compressing thread in pieces of about this size.
constexpr qsizetype kPieceBytes = 1 << 20;
// The pane waits when this much is still waiting to be compressed.
constexpr std::size_t kMostQueuedBytes = 4u << 20;
// Fast compression: it keeps up with any flood on one thread, and the file is small anyway.
constexpr int kCompressionLevel = 1;

QString& DirectoryForTest() {
  static QString directory;
  return directory;
}

QString SystemReason(int error) { return QString::fromLocal8Bit(platform::ErrorText(error)); }

}  // namespace

void MovedLines::SetDirectoryForTest(const QString& directory) { DirectoryForTest() = directory; }

MovedLines::MovedLines() = default;

MovedLines::~MovedLines() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();  // nobody will read them
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (file_ >= 0) ::close(file_);
}

void MovedLines::Add(QByteArrayView lines, std::int64_t count) {
  open_.append(lines);
  lineCount_ += count;
  if (open_.size() >= kPieceBytes) HandOver();
}

void MovedLines::HandOver() {
  if (open_.isEmpty()) return;
  std::unique_lock lock(mutex_);
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  changed_.wait(lock, [this] { return queuedBytes_ < kMostQueuedBytes; });
  queuedBytes_ += static_cast<std::size_t>(open_.size());
  queue_.push_back({generation_, std::move(open_)});
  open_ = QByteArray();
  lock.unlock();
  changed_.notify_all();
}

void MovedLines::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Piece piece = std::move(queue_.front());
    queue_.pop_front();
    queuedBytes_ -= static_cast<std::size_t>(piece.raw.size());
    busy_ = true;
    lock.unlock();
    changed_.notify_all();
    const QByteArray compressed = qCompress(piece.raw, kCompressionLevel);
    piece.raw = QByteArray();
    lock.lock();
    if (piece.generation == generation_) {
      // Only this thread writes the file and moves its end; a Clear waits until it is idle.
      const std::int64_t offset = fileEnd_;
      lock.unlock();
      QString reason;
      const bool onDisk = WritePiece(compressed, offset, reason);
      lock.lock();
      Stored stored;
      stored.size = compressed.size();
      if (onDisk) {
        stored.offset = offset;
        fileEnd_ += stored.size;
        wroteToDisk_ = true;
      } else {
        stored.inMemory = compressed;
        if (!problem_ && !problemTold_) problem_ = reason;
      }
      stored_.push_back(std::move(stored));
    }
    busy_ = false;
    changed_.notify_all();
  }
}

bool MovedLines::WritePiece(const QByteArray& compressed, std::int64_t offset, QString& reason) {
  if (!fileTried_) {
    fileTried_ = true;
    const QString directory = DirectoryForTest().isEmpty() ? QDir::tempPath() : DirectoryForTest();
    QByteArray pattern =
        QDir(directory).filePath(QStringLiteral("cx_start-output-XXXXXX")).toLocal8Bit();
    file_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (file_ < 0) {
      reason = SystemReason(errno);
      return false;
    }
    ::unlink(pattern.constData());  // the file lives as long as the process holds it open
  }
  if (file_ < 0) {
    reason = QStringLiteral("no session file could be made in the temporary directory");
    return false;
  }
  for (qsizetype done = 0; done < compressed.size();) {
    const ssize_t wrote = ::pwrite(file_, compressed.constData() + done,
                                   static_cast<std::size_t>(compressed.size() - done),
                                   static_cast<off_t>(offset + done));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      reason = wrote < 0 ? SystemReason(errno) : SystemReason(ENOSPC);
      return false;
    }
    done += wrote;
  }
  return true;
}

void MovedLines::WaitIdle(std::unique_lock<std::mutex>& lock) {
  changed_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void MovedLines::Clear() {
  std::unique_lock lock(mutex_);
  ++generation_;
  queue_.clear();
  queuedBytes_ = 0;
  WaitIdle(lock);
  stored_.clear();
  fileEnd_ = 0;
  if (file_ >= 0 && ::ftruncate(file_, 0) != 0) {
    // The old pieces stay in the file unreferenced and are written over.
  }
  open_.clear();
  lineCount_ = 0;
  lock.unlock();
  changed_.notify_all();
}

bool MovedLines::ReadAll(const std::function<bool(QByteArrayView piece)>& sink, QString& reason) {
  HandOver();
  std::vector<Stored> stored;
  {
    std::unique_lock lock(mutex_);
    WaitIdle(lock);
    stored = stored_;  // the in-memory pieces are shared, not copied
  }
  QByteArray compressed;
  for (const Stored& piece : stored) {
    if (piece.offset < 0) {
      compressed = piece.inMemory;
    } else {
      compressed.resize(static_cast<qsizetype>(piece.size));
      for (qsizetype done = 0; done < compressed.size();) {
        const ssize_t got = ::pread(file_, compressed.data() + done,
                                    static_cast<std::size_t>(compressed.size() - done),
                                    static_cast<off_t>(piece.offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          reason = QStringLiteral("the session file of the moved lines could not be read: %1")
                       .arg(got < 0 ? SystemReason(errno) : QStringLiteral("it is too short"));
          return false;
        }
        done += got;
      }
    }
    const QByteArray raw = qUncompress(compressed);
    if (raw.isEmpty()) {
      reason = QStringLiteral("the session file of the moved lines is damaged");
      return false;
    }
    if (!sink(raw)) return false;
  }
  return true;
}

bool MovedLines::WroteToDisk() const {
  std::lock_guard lock(mutex_);
  return wroteToDisk_;
}

std::optional<QString> MovedLines::TakeWriteProblem() {
  std::lock_guard lock(mutex_);
  if (!problem_) return std::nullopt;
  problemTold_ = true;
  return std::exchange(problem_, std::nullopt);
}

#include "window/moved_lines.h"

#include <QDir>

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
    if (const std::string why = file_.CreateScratch(directory.toLocal8Bit().toStdString());
        !why.empty()) {
      reason = QString::fromLocal8Bit(why);
      return false;
    }
  }
  if (!file_.IsOpen()) {
    reason = QStringLiteral("no session file could be made in the temporary directory");
    return false;
  }
  const std::string why =
      file_.WriteAt(compressed.constData(), static_cast<std::size_t>(compressed.size()), offset);
  if (!why.empty()) {
    reason = QString::fromLocal8Bit(why);
    return false;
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
  // When it cannot be emptied, the old pieces stay in the file unreferenced and are written over.
  if (file_.IsOpen()) file_.Truncate();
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
      const std::string why = file_.ReadAt(
          compressed.data(), static_cast<std::size_t>(compressed.size()), piece.offset);
      if (!why.empty()) {
        reason = QStringLiteral("the session file of the moved lines could not be read: %1")
                     .arg(QString::fromLocal8Bit(why));
        return false;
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

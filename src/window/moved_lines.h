// The lines an output pane no longer holds, kept for the rest of the session.
//
// A pane that reaches its line limit hands its oldest lines here. They are gathered into pieces of
// about a megabyte, and a thread of this object's own compresses each piece and appends it to a
// session file in the temporary directory: memory stays flat however long the session runs, and
// the file takes a fraction of the lines' size (numbers-heavy output shrinks about threefold,
// repetitive output far more). The file is made at the first piece, so a session that never fills
// a pane writes nothing; its name is removed at once, so it goes with the process however the
// process ends. Should the file not be written (a full disk), the piece stays in memory,
// compressed, and the problem is told once.
//
//   MovedLines moved;
//   moved.Add(bytes, lines);                // window's thread, whole lines each ending in '\n'
//   moved.ReadAll([&](QByteArrayView piece) { return Write(piece); }, reason);
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/system_file.h"

class MovedLines {
 public:
  MovedLines();
  ~MovedLines();
  MovedLines(const MovedLines&) = delete;
  MovedLines& operator=(const MovedLines&) = delete;

  // Takes count whole lines, each ending in a line feed, after those taken before. Waits only
  // when the compressing thread is far behind.
  void Add(QByteArrayView lines, std::int64_t count);
  std::int64_t LineCount() const { return lineCount_; }
  // Forgets every line; the file keeps its place for the lines to come.
  void Clear();
  // Hands every line in order, in pieces of whole lines, to sink; stops when sink returns false.
  // False with the reason when sink refused a piece or the session file could not be read back.
  bool ReadAll(const std::function<bool(QByteArrayView piece)>& sink, QString& reason);
  // Whether lines went to the session file; the problem with it, once, when a piece could not
  // be written there and was kept in memory instead.
  bool WroteToDisk() const;
  std::optional<QString> TakeWriteProblem();

  // Test hook: the directory the session file goes to (the system's temporary one by default).
  static void SetDirectoryForTest(const QString& directory);

 private:
  struct Piece {
    std::uint64_t generation = 0;
    QByteArray raw;  // before compression
  };
  struct Stored {
    std::int64_t offset = -1;  // in the session file; -1: kept in memory
    std::int64_t size = 0;
    QByteArray inMemory;  // compressed, when the file could not take it
  };
  void HandOver();
  void Run();
  void WaitIdle(std::unique_lock<std::mutex>& lock);
  bool WritePiece(const QByteArray& compressed, std::int64_t offset, QString& reason);

  QByteArray open_;  // window's thread: lines not yet handed to the compressing thread
  std::int64_t lineCount_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Piece> queue_;
  std::size_t queuedBytes_ = 0;
  bool busy_ = false;
  bool stopping_ = false;
  std::uint64_t generation_ = 0;  // a Clear starts a new one; older pieces are dropped
  std::vector<Stored> stored_;
  platform::SystemFile file_;
  bool fileTried_ = false;
  std::int64_t fileEnd_ = 0;
  bool wroteToDisk_ = false;
  std::optional<QString> problem_;
  bool problemTold_ = false;
  std::thread thread_;
};

#include "window/output_pane.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <algorithm>
#include <atomic>

#include "window/dialogs.h"
#include "window/find_bar.h"
#include "window/output_log.h"
#include "window/whole_file.h"

namespace {

std::atomic<int> defaultLineLimit{OutputPane::kDefaultLineLimit};

// Held lines go to a save file in pieces of about this size.
constexpr qsizetype kSavePieceBytes = 1 << 20;
// The most characters put into the document in one insertion (a whole line may exceed it).
constexpr qsizetype kInsertChars = 64 * 1024;

}  // namespace

void OutputPane::SetDefaultLineLimit(int lines) { defaultLineLimit = std::max(1, lines); }
int OutputPane::DefaultLineLimit() { return defaultLineLimit; }

OutputPane::OutputPane(QWidget* parent) : QPlainTextEdit(parent), limit_(DefaultLineLimit()) {
  // Output panes take floods of lines; an undo history of every append would cost memory in
  // proportion and serve no one.
  setUndoRedoEnabled(false);
  // Any change, the user's typing included, ends the initial empty line's special standing; the
  // connection goes with the first change, so the flood of appends pays nothing for it.
  connect(
      document(), &QTextDocument::contentsChanged, this, [this] { holdsInitialLine_ = false; },
      Qt::SingleShotConnection);
  connect(document(), &QTextDocument::contentsChange, this, [this](int, int, int) {
    if (!appending_) emit TextReplaced();
  });
}

void OutputPane::keyPressEvent(QKeyEvent* event) {
  if (event->matches(QKeySequence::Find)) {
    OpenFindBar();
    return;
  }
  QPlainTextEdit::keyPressEvent(event);
}

OutputPane::~OutputPane() = default;

void OutputPane::SetLineLimit(int lines) { limit_ = std::max(1, lines); }

void OutputPane::AppendLines(const QStringList& lines) {
  if (!lines.isEmpty()) AppendText(lines.join(QLatin1Char('\n')));
}

void OutputPane::AppendText(const QString& lines) {
  // The line at the top of the view, counted since the last clear, in case the view stays.
  const std::int64_t top = firstLineNumber_ + firstVisibleBlock().blockNumber();
  // Into the document a piece at a time. The document reclaims the text of dropped lines only
  // once its buffer is nine tenths full; a single insertion that jumps past that mark and past
  // the end doubles the buffer instead, and the reclaiming then waits for a buffer twice the
  // size, holding twice the garbage.
  for (QStringView rest(lines);;) {
    const qsizetype cut =
        rest.size() > kInsertChars ? rest.indexOf(QLatin1Char('\n'), kInsertChars) : -1;
    const QStringView piece = cut < 0 ? rest : rest.left(cut);
    Insert(piece, piece.count(QLatin1Char('\n')) + 1);
    if (cut < 0) break;
    rest = rest.mid(cut + 1);
  }
  emit LinesAppended(lines);
  if (MovedLineCount() > 0 && !notedMove_) {
    notedMove_ = true;
    Say(QStringLiteral("DNote: this pane keeps its last %1 lines; the older ones were moved to a "
                       "file of the session, and \"Save output...\" in its context menu writes "
                       "every line")
            .arg(limit_));
  }
  if (const std::optional<QString> problem = moved_.TakeWriteProblem()) {
    Say(QStringLiteral("DWarning: the session file for the lines moved out of this pane could not "
                       "be written (%1); they are kept in memory")
            .arg(*problem));
  }
  QScrollBar* bar = verticalScrollBar();
  // A match the user found stays where it is while lines keep coming, until the bar is closed or
  // the match's line leaves the pane; otherwise the pane follows its last line.
  if (findBar_ != nullptr && findBar_->HoldsView()) {
    const std::int64_t topNow = std::max<std::int64_t>(top - firstLineNumber_, 0);
    bar->setValue(document()->findBlockByNumber(static_cast<int>(topNow)).firstLineNumber());
  } else {
    bar->setValue(bar->maximum());
  }
}

// A line of the pane's own about itself, as if it had been appended.
void OutputPane::Say(const QString& line) {
  Insert(line, 1);
  if (!name_.isEmpty()) ProgramOutputLog().Write(name_.toStdString(), line.toStdString());
  emit LinesAppended(line);
}

void OutputPane::Insert(QStringView lines, qsizetype count) {
  int held = LineCount();
  const std::int64_t excess = static_cast<std::int64_t>(held) + count - limit_;
  QStringView text = lines;
  appending_ = true;
  if (excess > 0) {
    const int leaving = static_cast<int>(std::min<std::int64_t>(excess, held));
    MoveOutFront(leaving);
    DropFront(leaving);
    held -= leaving;
    // Lines that would leave the pane as soon as they came go straight to the others.
    if (const std::int64_t direct = excess - leaving; direct > 0) {
      qsizetype end = -1;
      for (std::int64_t i = 0; i < direct; ++i) end = text.indexOf(QLatin1Char('\n'), end + 1);
      moved_.Add(text.left(end + 1).toUtf8(), direct);
      text = text.mid(end + 1);
    }
  }
  QTextCursor cursor(document());
  // Inside the edit block, so that placing the cursor lays out no block (see DropFront).
  cursor.beginEditBlock();
  cursor.setPosition(document()->characterCount() - 1);
  if (held > 0) cursor.insertBlock();
  // One insertion for the whole batch: the document splits it into blocks at the line feeds.
  cursor.insertText(text.toString());
  cursor.endEditBlock();
  appending_ = false;
}

// Removes the first blocks in one edit of their own, so that the layout hears of a change at the
// front only and not of one spanning the whole document. Nothing here walks or lays out a block:
// moving a cursor block by block, as a block limit does, lays out every block it passes, and a
// cursor placed outside an edit block lays out the block it lands on, which keeps that layout
// until the block leaves. Dropping a few lines at a time would so leave a layout on nearly every
// line the pane holds, tens of megabytes for a full pane.
void OutputPane::DropFront(int blocks) {
  if (blocks <= 0) return;
  QTextCursor cursor(document());
  cursor.beginEditBlock();
  if (blocks >= document()->blockCount()) {
    cursor.select(QTextCursor::Document);
  } else {
    cursor.setPosition(document()->findBlockByNumber(blocks).position(), QTextCursor::KeepAnchor);
  }
  cursor.removeSelectedText();
  cursor.endEditBlock();
}

// Hands the texts of the first blocks to the moved lines; the document drops them afterwards.
void OutputPane::MoveOutFront(int blocks) {
  if (blocks <= 0) return;
  QByteArray bytes;
  QTextBlock block = document()->begin();
  for (int i = 0; i < blocks && block.isValid(); ++i, block = block.next()) {
    bytes += block.text().toUtf8();
    bytes += '\n';
  }
  moved_.Add(bytes, blocks);
  firstLineNumber_ += blocks;
}

void OutputPane::ClearLines() {
  appending_ = true;
  clear();
  appending_ = false;
  holdsInitialLine_ = false;
  moved_.Clear();
  notedMove_ = false;
  firstLineNumber_ = 0;
  emit TextReplaced();
}

int OutputPane::LineCount() const {
  // An empty document holds no line unless it is the new pane's empty one.
  if (document()->isEmpty()) return holdsInitialLine_ ? 1 : 0;
  return document()->blockCount();
}

QStringList OutputPane::Lines() const {
  QStringList lines;
  if (LineCount() == 0) return lines;
  for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
    lines.append(block.text());
  }
  return lines;
}

bool OutputPane::ReadOutput(const std::function<bool(QByteArrayView piece)>& sink,
                            QString& reason) {
  if (!moved_.ReadAll(sink, reason)) return false;
  if (LineCount() == 0) return true;
  QByteArray piece;
  for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
    piece += block.text().toUtf8();
    piece += '\n';
    if (piece.size() >= kSavePieceBytes) {
      if (!sink(piece)) return false;
      piece.clear();
    }
  }
  return piece.isEmpty() || sink(piece);
}

bool OutputPane::SaveOutput(const QString& path, QString& reason) {
  return WriteFileWholeFrom(
      path, [this](const FilePieceSink& put, QString& why) { return ReadOutput(put, why); },
      reason);
}

void OutputPane::SaveOutputAs() {
  const QString name = name_.isEmpty() ? QStringLiteral("output") : name_;
  const FileDialogSpec dialog{QStringLiteral("Save output"), name + QStringLiteral(".txt"),
                              QStringLiteral(".txt"), QStringLiteral("Text files|*.txt|all|*.*"),
                              QString()};
  const std::optional<QString> path = Dialogs().SaveFile(window(), dialog);
  if (!path) return;
  QString reason;
  if (!SaveOutput(*path, reason)) {
    Dialogs().ShowErrorBox(window(), QStringLiteral("Cannot write %1: %2").arg(*path, reason));
  }
}

QMenu* OutputPane::CreateContextMenu() {
  QMenu* menu = createStandardContextMenu();
  menu->addSeparator();
  QAction* find = menu->addAction(QStringLiteral("Find..."), this, &OutputPane::OpenFindBar);
  find->setShortcut(QKeySequence::Find);
  menu->addAction(QStringLiteral("Save output..."), this, &OutputPane::SaveOutputAs);
  return menu;
}

void OutputPane::contextMenuEvent(QContextMenuEvent* event) {
  QMenu* menu = CreateContextMenu();
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(event->globalPos());
}

void OutputPane::OpenFindBar() {
  if (findBar_ == nullptr) findBar_ = new FindBar(this);
  findBar_->Open();
}

void OutputPane::resizeEvent(QResizeEvent* event) {
  QPlainTextEdit::resizeEvent(event);
  if (findBar_ != nullptr) findBar_->Place();
}

int OutputPane::VisibleLineCount() const {
  int count = 0;
  const int bottom = viewport()->height();
  const QPointF offset = contentOffset();
  for (QTextBlock block = firstVisibleBlock(); block.isValid(); block = block.next()) {
    if (blockBoundingGeometry(block).translated(offset).top() > bottom) break;
    ++count;
  }
  return count;
}

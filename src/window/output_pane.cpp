#include "window/output_pane.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

OutputPane::OutputPane(QWidget* parent) : QPlainTextEdit(parent) {
  // Output panes take floods of lines; an undo history of every append would cost memory in
  // proportion and serve no one.
  setUndoRedoEnabled(false);
  // Any change, the user's typing included, ends the initial empty line's special standing; the
  // connection goes with the first change, so the flood of appends pays nothing for it.
  connect(
      document(), &QTextDocument::contentsChanged, this, [this] { holdsInitialLine_ = false; },
      Qt::SingleShotConnection);
}

void OutputPane::AppendLines(const QStringList& lines) {
  if (!lines.isEmpty()) AppendText(lines.join(QLatin1Char('\n')));
}

void OutputPane::AppendText(const QString& lines) {
  const bool startNewBlock = LineCount() > 0;
  QTextCursor cursor(document());
  cursor.beginEditBlock();
  cursor.movePosition(QTextCursor::End);
  if (startNewBlock) cursor.insertBlock();
  // One insertion for the whole batch: the document splits it into blocks at the line feeds.
  cursor.insertText(lines);
  cursor.endEditBlock();
  QScrollBar* bar = verticalScrollBar();
  bar->setValue(bar->maximum());
  emit LinesAppended(lines);
}

void OutputPane::ClearLines() {
  clear();
  holdsInitialLine_ = false;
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

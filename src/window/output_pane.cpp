#include "window/output_pane.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

OutputPane::OutputPane(QWidget* parent) : QPlainTextEdit(parent) {
  // Output panes take floods of lines; an undo history of every append would cost memory in
  // proportion and serve no one.
  setUndoRedoEnabled(false);
}

void OutputPane::AppendLines(const QStringList& lines) {
  if (lines.isEmpty()) return;
  QTextCursor cursor(document());
  cursor.beginEditBlock();
  cursor.movePosition(QTextCursor::End);
  if (lineCount_ > 0) cursor.insertBlock();
  // One insertion for the whole batch: the document splits it into blocks at the line feeds.
  cursor.insertText(lines.join(QLatin1Char('\n')));
  cursor.endEditBlock();
  lineCount_ = document()->blockCount();
  QScrollBar* bar = verticalScrollBar();
  bar->setValue(bar->maximum());
}

void OutputPane::ClearLines() {
  clear();
  lineCount_ = 0;
}

QStringList OutputPane::Lines() const {
  QStringList lines;
  if (lineCount_ == 0) return lines;
  for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
    lines.append(block.text());
  }
  return lines;
}

// A multi-line output pane: Memo1 (standard output) and Memo2 (standard error).
//
// A new pane holds one empty line; a pane that was cleared, or that the user emptied by hand,
// holds none. Both show an empty document, so the pane remembers which one it is until its
// document first changes: the first line appended to a new pane comes after that empty line,
// the first appended to an emptied one becomes line one.
#pragma once

#include <QPlainTextEdit>
#include <QStringList>

class OutputPane : public QPlainTextEdit {
  Q_OBJECT
 public:
  explicit OutputPane(QWidget* parent = nullptr);

  // Appends each text as one new last line, in order, in one edit, and brings the last into
  // view; the first starts a line of its own whatever the user typed into the pane.
  void AppendLines(const QStringList& lines);
  void AppendLine(const QString& line) { AppendText(line); }
  // The same for the lines of one text, a line feed between each and the next.
  void AppendText(const QString& lines);
  // Empties the pane: no lines at all.
  void ClearLines();
  // The pane's lines as the user sees them.
  QStringList Lines() const;
  int LineCount() const;

 signals:
  // After each append: the lines appended, a line feed between each and the next.
  void LinesAppended(const QString& lines);

 private:
  bool holdsInitialLine_ = true;  // untouched since it was made with its one empty line
};

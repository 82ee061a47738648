// A multi-line output pane: Memo1 (standard output) and Memo2 (standard error).
//
// The pane keeps a count of its lines apart from the document, because a pane that starts with
// one empty line and a pane just cleared both show an empty document: the first line appended to
// the former comes after that empty line, the first appended to the latter becomes line one.
#pragma once

#include <QPlainTextEdit>
#include <QStringList>

class OutputPane : public QPlainTextEdit {
  Q_OBJECT
 public:
  explicit OutputPane(QWidget* parent = nullptr);

  // Appends each text as one new last line, in order, in one edit, and brings the last into view.
  void AppendLines(const QStringList& lines);
  void AppendLine(const QString& line) { AppendLines(QStringList{line}); }
  // Empties the pane: no lines at all.
  void ClearLines();
  // The pane's lines as the user sees them.
  QStringList Lines() const;
  int LineCount() const { return lineCount_; }

 private:
  int lineCount_ = 1;  // a new pane holds one empty line
};

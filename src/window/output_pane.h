// A multi-line output pane: Memo1 (standard output) and Memo2 (standard error).
//
// A new pane holds one empty line; a pane that was cleared, or that the user emptied by hand,
// holds none. Both show an empty document, so the pane remembers which one it is until its
// document first changes: the first line appended to a new pane comes after that empty line,
// the first appended to an emptied one becomes line one.
//
// A pane holds at most its line limit. Past it, the oldest lines leave the pane for MovedLines,
// which keeps them for the session, and the pane says so once with a note of its own. "Save
// output..." on its context menu writes every line the pane was given since it was last cleared,
// the moved ones first; Ctrl+F opens its find bar over the lines it holds.
#pragma once

#include <QByteArrayView>
#include <QPlainTextEdit>
#include <QStringList>
#include <QTextBlock>
#include <cstdint>
#include <functional>
#include <memory>

#include "window/moved_lines.h"

class FindBar;
class QMenu;

class OutputPane : public QPlainTextEdit {
  Q_OBJECT
 public:
  // Both panes full at this limit, with lines of some 60 characters, stay within 400 MB.
  static constexpr int kDefaultLineLimit = 100'000;
  // The limit of panes made from now on (the command line's --pane-lines).
  static void SetDefaultLineLimit(int lines);
  static int DefaultLineLimit();

  explicit OutputPane(QWidget* parent = nullptr);
  ~OutputPane() override;

  // The pane's name ("stdout", "stderr"): in the note, the save dialog and the output log.
  void SetPaneName(const QString& name) { name_ = name; }
  const QString& PaneName() const { return name_; }
  // At least 1. A lower limit takes effect at the next append.
  void SetLineLimit(int lines);
  int LineLimit() const { return limit_; }

  // Appends each text as one new last line, in order, in one edit, and brings the last into
  // view; the first starts a line of its own whatever the user typed into the pane.
  void AppendLines(const QStringList& lines);
  void AppendLine(const QString& line) { AppendText(line); }
  // The same for the lines of one text, a line feed between each and the next.
  void AppendText(const QString& lines);
  // Empties the pane: no lines at all, and none moved.
  void ClearLines();
  // The lines the pane holds, as the user sees them (the moved ones are not among them).
  QStringList Lines() const;
  int LineCount() const;
  // Lines moved out of the pane since it was last cleared.
  std::int64_t MovedLineCount() const { return moved_.LineCount(); }
  // How many lines left the front of the document since the pane was last cleared: the number
  // of the first line held, counting from 0.
  std::int64_t FirstLineNumber() const { return firstLineNumber_; }

  // Every line since the last clear, moved ones first, each ending in a line feed, in UTF-8,
  // handed to sink piece by piece; stops when sink returns false. False with the reason when a
  // piece could not be had or sink refused one.
  bool ReadOutput(const std::function<bool(QByteArrayView piece)>& sink, QString& reason);
  // Writes ReadOutput to the file, whole or not at all.
  bool SaveOutput(const QString& path, QString& reason);
  // "Save output...": asks for the file and writes it; a failure is shown in an error box.
  void SaveOutputAs();

  // The pane's context menu: the text editor's own entries, then Find and Save output.
  QMenu* CreateContextMenu();
  // Opens (Ctrl+F) the find bar and puts the focus in it; the bar, made at the first opening.
  void OpenFindBar();
  FindBar* Finder() const { return findBar_; }

  // The blocks on screen: the first and how many.
  QTextBlock FirstVisibleLine() const { return firstVisibleBlock(); }
  int VisibleLineCount() const;

 signals:
  // After each append: the lines appended, a line feed between each and the next.
  void LinesAppended(const QString& lines);
  // The user changed the text, or the pane was cleared.
  void TextReplaced();

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // Appends lines (count of them) after making room for them, without the scroll and signal.
  void Insert(QStringView lines, qsizetype count);
  void MoveOutFront(int blocks);
  void DropFront(int blocks);
  void Say(const QString& line);

  QString name_;
  int limit_;
  bool holdsInitialLine_ = true;  // untouched since it was made with its one empty line
  bool appending_ = false;        // the document changes by the pane's own hand
  bool notedMove_ = false;
  std::int64_t firstLineNumber_ = 0;
  MovedLines moved_;
  FindBar* findBar_ = nullptr;
};

// The find bar of an output pane (Ctrl+F): a text, case sensitivity, next and previous, the count
// of matches among the lines the pane holds, and every match on screen highlighted.
//
// The lines are looked through a slice of a few milliseconds at a time, so that the window goes
// on answering while a full pane is searched. The bar remembers which lines hold a match, by their
// number counted since the pane was last cleared: lines that leave the front of the pane drop out
// of the count and lines that come at its end are looked through as they come, so the count stays
// right during a flood without starting again.
#pragma once

#include <QFrame>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <deque>
#include <optional>

class OutputPane;
class QCheckBox;
class QLabel;
class QLineEdit;
class QToolButton;

class FindBar : public QFrame {
  Q_OBJECT
 public:
  explicit FindBar(OutputPane* pane);

  // Shows the bar at the pane's top right with the focus in its text.
  void Open();
  // Keeps its place when the pane changes size.
  void Place();

  QLineEdit* TextField() const { return text_; }
  QCheckBox* CaseField() const { return case_; }
  QToolButton* NextButton() const { return next_; }
  QToolButton* PreviousButton() const { return previous_; }
  QLabel* CountLabel() const { return count_; }

  // Selects the next (forward) or previous match after the pane's cursor, going round past
  // either end; the one found, once the lines up to it have been looked through.
  void Step(bool forward);
  // Whether every line the pane holds has been looked through.
  bool Counted() const;
  // Looks through what is left at once (tests).
  void CountAll();
  std::int64_t MatchCount() const { return total_; }
  // Whether the pane keeps its view where it is as lines arrive: the bar is open and a match
  // is selected.
  bool HoldsView() const { return isVisible() && currentLine_ >= 0; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void Restart();
  void Forget();
  void ScanSlice();
  void ScanSome(qint64 budgetNs);
  bool TryStep(bool forward);
  void Select(std::int64_t line, qsizetype column);
  void ShowCount();
  void Highlight();
  int MatchesIn(const QString& text) const;

  OutputPane* pane_;
  QLineEdit* text_;
  QCheckBox* case_;
  QToolButton* previous_;
  QToolButton* next_;
  QLabel* count_;
  QTimer scanTimer_;
  QTimer highlightTimer_;
  // Lines with matches, by number, and how many each holds; every line before scannedTo_ has
  // been looked through.
  std::deque<std::int64_t> matchLines_;
  std::deque<int> matchCounts_;
  std::int64_t total_ = 0;
  std::int64_t scannedTo_ = 0;
  std::optional<bool> pendingStep_;  // a step asked for before its lines were looked through
  std::int64_t currentLine_ = -1;    // the match selected, if any
  qsizetype currentColumn_ = -1;
};

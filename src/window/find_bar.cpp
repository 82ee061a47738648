#include "window/find_bar.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QToolButton>
#include <algorithm>

#include "window/output_pane.h"

namespace {

// How long one slice of looking through lines may keep the window's thread.
constexpr qint64 kScanSliceNs = 4'000'000;
// Lines looked through between looks at the clock.
constexpr int kLinesBetweenClockReads = 256;

}  // namespace

FindBar::FindBar(OutputPane* pane) : QFrame(pane), pane_(pane) {
  setFrameShape(QFrame::StyledPanel);
  setAutoFillBackground(true);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(4, 2, 4, 2);
  layout->setSpacing(4);
  text_ = new QLineEdit(this);
  text_->setPlaceholderText(QStringLiteral("Find"));
  text_->setMinimumWidth(160);
  case_ = new QCheckBox(QStringLiteral("Match case"), this);
  previous_ = new QToolButton(this);
  previous_->setText(QStringLiteral("Previous"));
  next_ = new QToolButton(this);
  next_->setText(QStringLiteral("Next"));
  count_ = new QLabel(this);
  count_->setMinimumWidth(90);
  auto* close = new QToolButton(this);
  close->setText(QStringLiteral("x"));
  close->setToolTip(QStringLiteral("Close (Esc)"));
  for (QWidget* part :
       std::initializer_list<QWidget*>{text_, case_, previous_, next_, count_, close}) {
    layout->addWidget(part);
  }

  scanTimer_.setSingleShot(true);
  scanTimer_.setInterval(0);
  connect(&scanTimer_, &QTimer::timeout, this, &FindBar::ScanSlice);
  // Highlighting follows the view, at most once per painted frame or so.
  highlightTimer_.setSingleShot(true);
  highlightTimer_.setInterval(15);
  connect(&highlightTimer_, &QTimer::timeout, this, &FindBar::Highlight);

  connect(text_, &QLineEdit::textChanged, this, &FindBar::Restart);
  connect(case_, &QCheckBox::toggled, this, &FindBar::Restart);
  connect(text_, &QLineEdit::returnPressed, this,
          [this] { Step(!(QGuiApplication::keyboardModifiers() & Qt::ShiftModifier)); });
  connect(next_, &QToolButton::clicked, this, [this] { Step(true); });
  connect(previous_, &QToolButton::clicked, this, [this] { Step(false); });
  connect(close, &QToolButton::clicked, this, [this] {
    hide();
    pane_->setExtraSelections({});
    pane_->setFocus();
  });
  connect(pane_, &OutputPane::LinesAppended, this, [this] {
    if (!isVisible() || text_->text().isEmpty()) return;
    Forget();
    ShowCount();
    scanTimer_.start();
    highlightTimer_.start();
  });
  connect(pane_, &OutputPane::TextReplaced, this, [this] {
    if (isVisible()) Restart();
  });
  connect(pane_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] {
    if (isVisible()) highlightTimer_.start();
  });
  hide();
}

void FindBar::Open() {
  Place();
  const bool wasHidden = isHidden();
  show();
  raise();
  text_->setFocus();
  text_->selectAll();
  if (wasHidden) Restart();
}

void FindBar::Place() {
  adjustSize();
  const QRect area = pane_->viewport()->geometry();
  move(std::max(0, area.right() - width() - 2), area.top() + 2);
}

void FindBar::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    hide();
    pane_->setExtraSelections({});
    pane_->setFocus();
    return;
  }
  // The bar sits inside the pane, which is editable: a key its fields leave (Return after it has
  // found the next match, arrows) would go on to the pane and replace the match just selected.
  event->accept();
}

int FindBar::MatchesIn(const QString& text) const {
  const Qt::CaseSensitivity sensitivity =
      case_->isChecked() ? Qt::CaseSensitive : Qt::CaseInsensitive;
  const QString& wanted = text_->text();
  int matches = 0;
  for (qsizetype at = text.indexOf(wanted, 0, sensitivity); at >= 0;
       at = text.indexOf(wanted, at + wanted.size(), sensitivity)) {
    ++matches;
  }
  return matches;
}

void FindBar::Restart() {
  matchLines_.clear();
  matchCounts_.clear();
  total_ = 0;
  scannedTo_ = pane_->FirstLineNumber();
  pendingStep_.reset();
  currentLine_ = -1;
  currentColumn_ = -1;
  ShowCount();
  if (!text_->text().isEmpty()) scanTimer_.start();
  highlightTimer_.start();
}

// Lines that left the front of the pane take their matches with them.
void FindBar::Forget() {
  const std::int64_t first = pane_->FirstLineNumber();
  while (!matchLines_.empty() && matchLines_.front() < first) {
    total_ -= matchCounts_.front();
    matchLines_.pop_front();
    matchCounts_.pop_front();
  }
  scannedTo_ = std::max(scannedTo_, first);
  if (currentLine_ >= 0 && currentLine_ < first) currentLine_ = -1;
}

bool FindBar::Counted() const {
  return text_->text().isEmpty() ||
         scannedTo_ >= pane_->FirstLineNumber() + pane_->document()->blockCount();
}

void FindBar::ScanSome(qint64 budgetNs) {
  if (text_->text().isEmpty()) return;
  Forget();
  QElapsedTimer clock;
  clock.start();
  const std::int64_t first = pane_->FirstLineNumber();
  QTextBlock block = pane_->document()->findBlockByNumber(static_cast<int>(scannedTo_ - first));
  for (int n = 1; block.isValid(); block = block.next(), ++n) {
    if (const int matches = MatchesIn(block.text()); matches > 0) {
      matchLines_.push_back(scannedTo_);
      matchCounts_.push_back(matches);
      total_ += matches;
    }
    ++scannedTo_;
    if (budgetNs > 0 && n % kLinesBetweenClockReads == 0 && clock.nsecsElapsed() > budgetNs) {
      break;
    }
  }
}

void FindBar::ScanSlice() {
  ScanSome(kScanSliceNs);
  if (pendingStep_ && TryStep(*pendingStep_)) pendingStep_.reset();
  ShowCount();
  if (!Counted()) scanTimer_.start();
}

void FindBar::CountAll() {
  ScanSome(0);
  if (pendingStep_ && TryStep(*pendingStep_)) pendingStep_.reset();
  ShowCount();
}

void FindBar::Step(bool forward) {
  if (text_->text().isEmpty()) return;
  Forget();
  pendingStep_.reset();
  if (!TryStep(forward)) {
    pendingStep_ = forward;
    scanTimer_.start();
  }
  ShowCount();
}

// From the selected match, or else from the pane's cursor. False when the match wanted lies among
// lines not yet looked through.
bool FindBar::TryStep(bool forward) {
  const std::int64_t first = pane_->FirstLineNumber();
  const QString& wanted = text_->text();
  const Qt::CaseSensitivity sensitivity =
      case_->isChecked() ? Qt::CaseSensitive : Qt::CaseInsensitive;
  std::int64_t line = currentLine_;
  qsizetype column = currentColumn_;
  if (line < 0) {
    const QTextCursor cursor = pane_->textCursor();
    line = first + cursor.blockNumber();
    column = cursor.positionInBlock() - (forward ? 1 : 0);
  }
  // Another match further along the same line.
  const QString text = pane_->document()->findBlockByNumber(static_cast<int>(line - first)).text();
  const qsizetype inLine = forward      ? text.indexOf(wanted, column + 1, sensitivity)
                           : column > 0 ? text.lastIndexOf(wanted, column - 1, sensitivity)
                                        : -1;
  if (inLine >= 0) {
    Select(line, inLine);
    return true;
  }
  std::optional<std::int64_t> target;
  if (forward) {
    const auto after = std::upper_bound(matchLines_.begin(), matchLines_.end(), line);
    if (after != matchLines_.end()) {
      target = *after;
    } else if (!Counted()) {
      return false;
    } else if (!matchLines_.empty()) {
      target = matchLines_.front();  // round past the end
    }
  } else {
    if (scannedTo_ < line) return false;  // lines before this one are still to be looked through
    const auto before = std::lower_bound(matchLines_.begin(), matchLines_.end(), line);
    if (before != matchLines_.begin()) {
      target = *std::prev(before);
    } else if (!Counted()) {
      return false;
    } else if (!matchLines_.empty()) {
      target = matchLines_.back();  // round past the start
    }
  }
  if (!target) return true;  // no match anywhere: nothing to select
  const QString found =
      pane_->document()->findBlockByNumber(static_cast<int>(*target - first)).text();
  Select(*target, forward ? found.indexOf(wanted, 0, sensitivity)
                          : found.lastIndexOf(wanted, -1, sensitivity));
  return true;
}

void FindBar::Select(std::int64_t line, qsizetype column) {
  currentLine_ = line;
  currentColumn_ = column;
  const QTextBlock block =
      pane_->document()->findBlockByNumber(static_cast<int>(line - pane_->FirstLineNumber()));
  QTextCursor cursor(block);
  cursor.setPosition(block.position() + static_cast<int>(column));
  cursor.setPosition(block.position() + static_cast<int>(column + text_->text().size()),
                     QTextCursor::KeepAnchor);
  pane_->setTextCursor(cursor);
  pane_->ensureCursorVisible();
  highlightTimer_.start();
}

void FindBar::ShowCount() {
  if (text_->text().isEmpty()) {
    count_->clear();
    return;
  }
  const QString more = Counted() ? QString() : QStringLiteral("+");
  if (currentLine_ < 0) {
    count_->setText(total_ == 0 && Counted()
                        ? QStringLiteral("no matches")
                        : QStringLiteral("%1%2 matches").arg(total_).arg(more));
    return;
  }
  // The selected match's place among all of them.
  std::int64_t place = 0;
  const auto at = std::lower_bound(matchLines_.begin(), matchLines_.end(), currentLine_);
  for (auto i = matchCounts_.begin(); i != matchCounts_.begin() + (at - matchLines_.begin()); ++i) {
    place += *i;
  }
  const QString text =
      pane_->document()
          ->findBlockByNumber(static_cast<int>(currentLine_ - pane_->FirstLineNumber()))
          .text();
  place += MatchesIn(text.left(currentColumn_)) + 1;
  count_->setText(QStringLiteral("%1 of %2%3").arg(place).arg(total_).arg(more));
}

void FindBar::Highlight() {
  QList<QTextEdit::ExtraSelection> selections;
  const QString& wanted = text_->text();
  if (isVisible() && !wanted.isEmpty()) {
    const Qt::CaseSensitivity sensitivity =
        case_->isChecked() ? Qt::CaseSensitive : Qt::CaseInsensitive;
    QTextCharFormat match;
    match.setBackground(QColor(255, 235, 120));
    QTextCharFormat current;
    current.setBackground(QColor(255, 150, 50));
    const std::int64_t first = pane_->FirstLineNumber();
    QTextBlock block = pane_->FirstVisibleLine();
    for (int n = pane_->VisibleLineCount(); n > 0 && block.isValid(); --n, block = block.next()) {
      const QString text = block.text();
      const std::int64_t line = first + block.blockNumber();
      for (qsizetype at = text.indexOf(wanted, 0, sensitivity); at >= 0;
           at = text.indexOf(wanted, at + wanted.size(), sensitivity)) {
        QTextEdit::ExtraSelection selection;
        selection.cursor = QTextCursor(block);
        selection.cursor.setPosition(block.position() + static_cast<int>(at));
        selection.cursor.setPosition(block.position() + static_cast<int>(at + wanted.size()),
                                     QTextCursor::KeepAnchor);
        selection.format = line == currentLine_ && at == currentColumn_ ? current : match;
        selections.append(selection);
      }
    }
  }
  pane_->setExtraSelections(selections);
}

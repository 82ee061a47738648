// What the command and netlist window tests share on top of the fixture harness: a watch on the
// busy indicator, typing into the command box, and reading what the fixture library was sent.
#pragma once

#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QFrame>
#include <QLineEdit>
#include <functional>
#include <string>
#include <vector>

#include "fixture_harness.h"
#include "test_files.h"

// Records the colour a panel shows each time it is painted, and a number taken at that moment
// (for instance how many library calls had been made), to see each change painted at once.
class PaintWatch : public QObject {
 public:
  struct Paint {
    std::uint32_t colour;
    int mark;
    bool operator==(const Paint&) const = default;
  };

  explicit PaintWatch(
      QFrame* panel, std::function<int()> mark = [] { return 0; })
      : panel_(panel), mark_(std::move(mark)) {
    QCoreApplication::processEvents();  // paints already due are not the handler's
    panel_->installEventFilter(this);
  }
  ~PaintWatch() override { panel_->removeEventFilter(this); }

  std::vector<std::uint32_t> Colours() const {
    std::vector<std::uint32_t> colours;
    for (const Paint& paint : paints) colours.push_back(paint.colour);
    return colours;
  }

  std::vector<Paint> paints;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == panel_ && event->type() == QEvent::Paint) {
      paints.push_back({TForm1::PanelColour(panel_), mark_()});
    }
    return false;
  }

 private:
  QFrame* panel_;
  std::function<int()> mark_;
};

inline constexpr std::uint32_t kRed = binding::kColourRed;
inline constexpr std::uint32_t kGreen = binding::kColourGreen;
inline const std::vector<std::uint32_t> kRedThenGreen = {kRed, kGreen};

class BenchTest : public FixtureWindowTest {
 protected:
  // Types text into the command box as the user does, then presses Return.
  void EnterCommand(const QString& text) {
    TypeIntoCommandBox(text);
    QTest::keyClick(form().ComboBox3, Qt::Key_Return);
  }
  void TypeIntoCommandBox(const QString& text) {
    form().ComboBox3->setFocus();
    QTest::keyClicks(form().ComboBox3, text);
  }
  QStringList History() const {
    QStringList items;
    QComboBox* box = window().ComboBox3;
    for (int i = 0; i < box->count(); ++i) items.append(box->itemText(i));
    return items;
  }

  // The arguments of every call of an entry point that takes a string, in order.
  std::vector<std::string> ArgsOf(const char* exportName) const {
    std::vector<std::string> args;
    for (int i = 0, n = fx.call_count(); i < n; ++i) {
      if (std::string(fx.call_name(i)) == exportName) args.push_back(fx.Arg(i));
    }
    return args;
  }
  // The lines of every Corvex_Circ call, in order.
  std::vector<std::vector<std::string>> CircCalls() const {
    std::vector<std::vector<std::string>> calls;
    for (int i = 0, n = fx.call_count(); i < n; ++i) {
      if (std::string(fx.call_name(i)) == "Corvex_Circ") {
        EXPECT_TRUE(fx.call_lines_present(i));
        calls.push_back(fx.Lines(i));
      }
    }
    return calls;
  }
  // Calls made since the fixture was reset after the attach.
  int Calls() const { return fx.call_count(); }

  // Attaches the fixture and forgets the initialisation calls.
  void AttachAndReset(const char* path = CX_FIXTURE_PATH) {
    AttachFixture(path);
    fx.reset();
  }

  // Scripts the next call of an entry point to ask for the exit (not at once) and return 1.
  void ScriptExitAndFailure(const char* exportName, bool asNote) {
    fx.next_script(exportName);
    fx.add_exit(exportName, 0, false, asNote);
    fx.add_return(exportName, 1);
  }

  const TForm1& window() const { return const_cast<BenchTest*>(this)->form(); }
};

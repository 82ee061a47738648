#include "window/script_runner.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "binding/attachment.h"
#include "binding/library.h"
#include "platform/shared_library.h"
#include "window/Unit1.h"

namespace {

// The buttons a step presses, by its verb.
struct ButtonStep {
  const char* verb;
  QPushButton* TForm1::*button;
};
constexpr ButtonStep kButtonSteps[] = {
    {"internal", &TForm1::Button6},   {"bg_run", &TForm1::Button12}, {"bg_halt", &TForm1::Button13},
    {"bg_resume", &TForm1::Button14}, {"plots", &TForm1::Button9},   {"vecs", &TForm1::Button8},
    {"getvec", &TForm1::Button4},     {"detach", &TForm1::Button5},  {"quit", &TForm1::Button3},
};

QPushButton* TForm1::*ButtonOf(const QString& verb) {
  for (const ButtonStep& step : kButtonSteps) {
    if (verb == QLatin1String(step.verb)) return step.button;
  }
  return nullptr;
}

// Steps with an argument: whether it is required.
enum class Argument { None, Optional, Required };
Argument ArgumentOf(const QString& verb) {
  if (verb == QLatin1String("attach") || verb == QLatin1String("wait")) return Argument::Optional;
  if (verb == QLatin1String("load") || verb == QLatin1String("vector") ||
      verb == QLatin1String("command")) {
    return Argument::Required;
  }
  return Argument::None;
}

constexpr double kDefaultWaitSeconds = 60.0;
// How long the window's close may wait at the script's end: it has asked the background run to
// halt, so only a library whose run does not halt (or that goes on saying it runs) takes this long.
constexpr int kCloseWaitSeconds = 10;

}  // namespace

ScriptRunner::ScriptRunner(TForm1& window, std::ostream& out) : window_(window), out_(out) {
  SetDialogsForTest(this);
}

ScriptRunner::~ScriptRunner() { SetDialogsForTest(nullptr); }

bool ScriptRunner::Parse(const QString& text, std::string* error) {
  steps_.clear();
  const QStringList lines = text.split(QLatin1Char('\n'));
  for (int i = 0; i < lines.size(); ++i) {
    QString line = lines[i];
    if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
    const QString trimmed = line.trimmed();
    if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('#'))) continue;
    const qsizetype blank = trimmed.indexOf(QLatin1Char(' '));
    Step step{i + 1, trimmed.left(blank), QString()};
    // The argument is the rest of the line after one blank: a command keeps its own blanks.
    if (blank >= 0) step.argument = line.mid(line.indexOf(step.verb) + step.verb.size() + 1);
    // A path or a number ends where the line's last non-blank ends.
    if (step.verb == QLatin1String("attach") || step.verb == QLatin1String("load") ||
        step.verb == QLatin1String("wait")) {
      step.argument = step.argument.trimmed();
    }
    const bool known = ButtonOf(step.verb) != nullptr || step.verb == QLatin1String("attach") ||
                       step.verb == QLatin1String("load") || step.verb == QLatin1String("vector") ||
                       step.verb == QLatin1String("command") || step.verb == QLatin1String("wait");
    const Argument argument = ArgumentOf(step.verb);
    std::string fault;
    bool waitNumber = true;
    if (step.verb == QLatin1String("wait") && !step.argument.isEmpty()) {
      const double seconds = step.argument.trimmed().toDouble(&waitNumber);
      waitNumber = waitNumber && seconds > 0;
    }
    if (!known) {
      fault = "unknown step '" + step.verb.toStdString() + "'";
    } else if (argument == Argument::None && blank >= 0) {
      fault = "'" + step.verb.toStdString() + "' takes nothing after it";
    } else if (argument == Argument::Required && blank < 0) {
      fault = "'" + step.verb.toStdString() + "' needs something after it";
    } else if (!waitNumber) {
      fault = "'wait' takes a number of seconds greater than 0";
    }
    if (!fault.empty()) {
      if (error != nullptr) *error = "line " + std::to_string(i + 1) + ": " + fault;
      return false;
    }
    steps_.push_back(std::move(step));
  }
  return true;
}

bool ScriptRunner::Run() {
  for (const Step& step : steps_) {
    out_ << "> " << step.verb.toStdString();
    if (!step.argument.isEmpty()) out_ << ' ' << step.argument.toLocal8Bit().toStdString();
    out_ << std::endl;
    const bool carried = Carry(step);
    ProcessEvents();
    if (!carried || aborted_ || failed_) {
      if (error_.empty()) error_ = "the window was closed";
      error_ = "line " + std::to_string(step.line) + ": " + error_;
      return false;
    }
    if (step.verb == QLatin1String("quit")) return true;
  }
  return true;
}

bool ScriptRunner::Carry(const Step& step) {
  if (QPushButton* TForm1::*button = ButtonOf(step.verb)) {
    (window_.*button)->click();
    return true;
  }
  if (step.verb == QLatin1String("attach")) {
    // The library named is held loaded across the attach, so that the bench attaches that very
    // one; one that cannot be loaded fails the step rather than let the bench fall back on the
    // bare name and check another library in its place.
    platform::LibraryHandle named = nullptr;
    if (!step.argument.isEmpty()) {
      const std::string path = step.argument.toLocal8Bit().toStdString();
      named = platform::LoadSharedLibrary(path);
      if (named == nullptr) {
        error_ = "cannot load " + path + ": " + platform::LastLoadError();
        return false;
      }
      nextFile_ = step.argument;
    }
    window_.Button1->click();
    platform::ReleaseSharedLibrary(named);
    nextFile_.reset();
    if (!binding::LibraryAttached.load() && !aborted_) {
      error_ = "the library was not attached";
      return false;
    }
    return true;
  }
  if (step.verb == QLatin1String("load")) {
    nextFile_ = step.argument;
    window_.Button10->click();
    nextFile_.reset();
    return true;
  }
  if (step.verb == QLatin1String("vector")) {
    window_.Edit3->setText(step.argument);
    return true;
  }
  if (step.verb == QLatin1String("command")) {
    window_.ComboBox3->setCurrentIndex(-1);
    window_.ComboBox3->setEditText(step.argument);
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(window_.ComboBox3, &press);
    return true;
  }
  if (step.verb == QLatin1String("wait")) {
    const double seconds =
        step.argument.isEmpty() ? kDefaultWaitSeconds : step.argument.trimmed().toDouble();
    return WaitForBackgroundEnd(seconds);
  }
  return false;  // Parse lets no other verb through
}

bool ScriptRunner::WaitForBackgroundEnd(double seconds) {
  // "bg" would only say so at every poll: without the export the run's end cannot be asked.
  if (binding::LibraryAttached.load() &&
      !binding::Simulator().Bound(binding::EntryPoint::Corvex_running)) {
    error_ = "the library lacks Corvex_running: the end of the background run cannot be asked";
    return false;
  }
  QElapsedTimer elapsed;
  elapsed.start();
  for (;;) {
    // A library that is no longer attached runs nothing the bench could wait for.
    if (!binding::LibraryAttached.load()) return true;
    window_.Button11->click();
    if (window_.Button11->text() == QLatin1String("bgF")) return true;
    if (elapsed.elapsed() > seconds * 1000.0) {
      error_ =
          "the background run was still on after " + QString::number(seconds).toStdString() + " s";
      return false;
    }
    QEventLoop loop;
    QTimer::singleShot(20, &loop, &QEventLoop::quit);
    loop.exec();
  }
}

bool ScriptRunner::CloseWindow() {
  if (!window_.CloseWaits() && window_.isVisible()) window_.close();
  QElapsedTimer elapsed;
  elapsed.start();
  while (window_.isVisible()) {
    if (elapsed.elapsed() > kCloseWaitSeconds * 1000) {
      if (!error_.empty()) error_ += "; ";
      error_ += "the window's close still waited for the library after " +
                std::to_string(kCloseWaitSeconds) + " s: the program ends, leaving it loaded";
      window_.close();  // the second request, which ends at once
      return false;
    }
    QEventLoop loop;
    QTimer::singleShot(20, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

void ScriptRunner::ProcessEvents() {
  QCoreApplication::processEvents();
  window_.DrainPostedTexts();
}

std::optional<QString> ScriptRunner::ChooseFile(QWidget* /*parent*/,
                                                const FileDialogSpec& /*spec*/) {
  std::optional<QString> answer = nextFile_;
  nextFile_.reset();
  return answer;
}

std::optional<QString> ScriptRunner::ChooseSaveFile(QWidget* /*parent*/,
                                                    const FileDialogSpec& /*spec*/) {
  return std::nullopt;
}

bool ScriptRunner::AskReplace(QWidget* /*parent*/, const QString& /*fileName*/) { return false; }

void ScriptRunner::ShowAbortBox(QWidget* /*parent*/, const QString& text) {
  out_ << "error box: " << text.toLocal8Bit().toStdString() << std::endl;
  error_ = text.toLocal8Bit().toStdString();
  aborted_ = true;
}

void ScriptRunner::ShowErrorBox(QWidget* /*parent*/, const QString& text) {
  // A step that a person would see fail (a netlist file that cannot be read) fails the script.
  out_ << "error box: " << text.toLocal8Bit().toStdString() << std::endl;
  error_ = text.toLocal8Bit().toStdString();
  failed_ = true;
}

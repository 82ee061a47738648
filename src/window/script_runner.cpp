#include "window/script_runner.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "binding/attachment.h"
#include "binding/callbacks.h"
#include "binding/library.h"
#include "platform/shared_library.h"
#include "window/Unit1.h"
#include "window/waveform_window.h"

using binding::EntryPoint;

namespace {

// What a step takes after its verb.
enum class Takes {
  Nothing,
  OptionalPath,  // a path or a number, blanks at its ends dropped; may be left out
  Path,          // the same, required
  Text,          // the rest of the line after one blank, kept as it is
  Words,         // blank-separated words, as many as the verb's form names
};

// Text from a script or a library as one printable line: control characters (a tab aside) as
// \xNN.
std::string Printable(const QByteArray& bytes) {
  std::string out;
  out.reserve(static_cast<std::size_t>(bytes.size()));
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}
std::string Printable(const QString& text) { return Printable(text.toLocal8Bit()); }
std::string Printable(const char* text) {
  return text != nullptr ? Printable(QByteArray(text)) : std::string("(null)");
}

std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

std::optional<double> ReadNumber(const QString& text) {
  bool ok = false;
  const double value = text.toDouble(&ok);  // a point as decimal separator, whatever the locale
  if (!ok || !std::isfinite(value)) return std::nullopt;
  return value;
}

// A script's text as the bytes it stands for: \xNN a byte, \t a tab, \\ a backslash. Nothing
// when an escape is not one of those, or stands for a NUL.
std::optional<std::string> Unescaped(const QString& text) {
  const QByteArray bytes = text.toLocal8Bit();
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  std::string out;
  for (qsizetype i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    const char next = i + 1 < bytes.size() ? bytes[i + 1] : '\0';
    if (c != '\\') {
      out += c;
    } else if (next == '\\' || next == 't') {
      out += next == 't' ? '\t' : '\\';
      ++i;
    } else if (next == 'x' && i + 3 < bytes.size() && hex(bytes[i + 2]) && hex(bytes[i + 3])) {
      const int value = bytes.mid(i + 2, 2).toInt(nullptr, 16);
      if (value == 0) return std::nullopt;
      out += static_cast<char>(value);
      i += 3;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// The bench's own lines in the standard-error pane, as opposed to the library's.
bool BenchLine(const QString& line) {
  return line.startsWith(QLatin1String("DError: ")) ||
         line.startsWith(QLatin1String("DWarning: ")) || line.startsWith(QLatin1String("DNote: "));
}

// How long a wait gives a background run to show that it has begun: the library may start its
// thread, and report it, a while after bg_run has returned.
constexpr double kStartGraceSeconds = 10.0;
constexpr double kDefaultWaitSeconds = 60.0;

}  // namespace

// One step of the language: its verb, what it takes, its form and meaning as the language's
// description gives them, and what carries it out (with the button it presses, for those that
// press one).
struct ScriptRunner::Verb {
  const char* name;
  Takes takes;
  int words;  // Takes::Words: how many
  const char* form;
  const char* meaning;
  bool (ScriptRunner::*carry)(const Step&);
  QPushButton* TForm1::*button = nullptr;
};

namespace {

using Runner = ScriptRunner;

const ScriptRunner::Verb kVerbs[] = {
    {"attach", Takes::OptionalPath, 0, "attach [PATH]",
     "Attach/Init, the library dialog answered with PATH (cancelled without); a PATH that "
     "cannot be loaded fails the step",
     &Runner::Attach},
    {"load", Takes::Path, 0, "load FILE", "Load file, FILE chosen in its dialog",
     &Runner::LoadFile},
    {"internal", Takes::Nothing, 0, "internal", "Internal array", &Runner::PressButton,
     &TForm1::Button6},
    {"vector", Takes::Text, 0, "vector NAME", "NAME typed into the field of the vector to monitor",
     &Runner::TypeVector},
    {"command", Takes::Text, 0, "command TEXT", "TEXT typed into the command box, then Return",
     &Runner::TypeCommand},
    {"bg_run", Takes::Nothing, 0, "bg_run", "the bg_run button", &Runner::PressButton,
     &TForm1::Button12},
    {"bg_halt", Takes::Nothing, 0, "bg_halt", "the bg_halt button", &Runner::PressButton,
     &TForm1::Button13},
    {"bg_resume", Takes::Nothing, 0, "bg_resume", "the bg_resume button", &Runner::PressButton,
     &TForm1::Button14},
    {"wait", Takes::OptionalPath, 0, "wait [SECONDS]",
     "until the run that the last bg_run or bg_resume started has begun and ended (asked with "
     "\"bg\") and no loader thread is inside the library, at most SECONDS (60); fails with a "
     "library that lacks Corvex_running",
     &Runner::Wait},
    {"plots", Takes::Nothing, 0, "plots", "Get plots", &Runner::PressButton, &TForm1::Button9},
    {"vecs", Takes::Nothing, 0, "vecs", "Get vecs", &Runner::PressButton, &TForm1::Button8},
    {"getvec", Takes::Nothing, 0, "getvec", "GetVec", &Runner::PressButton, &TForm1::Button4},
    {"detach", Takes::Nothing, 0, "detach", "Detach", &Runner::PressButton, &TForm1::Button5},
    {"quit", Takes::Nothing, 0, "quit", "Quit (writes the settings file); the script ends here",
     &Runner::PressButton, &TForm1::Button3},
    {"breakpoint", Takes::Path, 0, "breakpoint TIME", "TIME typed into its field, then Set Bkpt",
     &Runner::SetBreakpoint},
    {"load_thread", Takes::Path, 0, "load_thread FILE",
     "Load thread, FILE chosen in its dialog: the netlist goes to the library on a thread of its "
     "own; the step ends once that thread is inside the library",
     &Runner::LoadFile, &TForm1::Button18},
    {"source_thread", Takes::Nothing, 0, "source_thread",
     "Source thread: \"source\" with the last netlist file, on a thread of its own; the step "
     "ends once that thread is inside the library",
     &Runner::StartLoader, &TForm1::Button17},
    {"send", Takes::Text, 0, "send TEXT",
     "Corvex_Command called with TEXT, \\xNN, \\t and \\\\ taken as the bytes they stand for, "
     "as a host may call it; its result is shown, not judged",
     &Runner::Send},
    {"poll-running", Takes::Path, 0, "poll-running MILLISECONDS",
     "Corvex_running asked again and again from a thread of the script's own for MILLISECONDS, "
     "while the window goes on",
     &Runner::PollRunning},
    {"check-vectors", Takes::Nothing, 0, "check-vectors",
     "every vector of every plot listed is read with cxGet_Vec_Info: each has a record and a "
     "length of 0 or more, and with --check the vectors of the plot described last are as long "
     "as the points it was handed",
     &Runner::CheckVectors},
    {"expect-line", Takes::Text, 0, "expect-line stdout|stderr REGEX",
     "a line of the pane matches REGEX (a Perl-style regular expression)", &Runner::ExpectLine},
    {"expect-no-line", Takes::Text, 0, "expect-no-line stdout|stderr REGEX",
     "no line of the pane matches REGEX", &Runner::ExpectLine},
    {"expect-value", Takes::Words, 4, "expect-value [PLOT.]VECTOR AT VALUE TOLERANCE",
     "the vector's value where its plot's scale is AT (linear between points) lies within "
     "TOLERANCE of VALUE; the scale is the monitor's for the monitored plot, else the first "
     "vector the library lists; without PLOT the current plot",
     &Runner::ExpectValue},
    {"expect-length", Takes::Words, 2, "expect-length [PLOT.]VECTOR LENGTH",
     "cxGet_Vec_Info gives the vector this length", &Runner::ExpectLength},
};

const ScriptRunner::Verb* VerbNamed(const QString& name) {
  for (const ScriptRunner::Verb& verb : kVerbs) {
    if (name == QLatin1String(verb.name)) return &verb;
  }
  return nullptr;
}

// The pane an expect-line step names, and its pattern; a fault when they are not.
struct PanePattern {
  bool standardError = false;
  QRegularExpression pattern;
  std::string fault;
};
PanePattern ReadPanePattern(const QString& argument) {
  PanePattern read;
  const qsizetype blank = argument.indexOf(QLatin1Char(' '));
  const QString pane = argument.left(blank);
  if (pane != QLatin1String("stdout") && pane != QLatin1String("stderr")) {
    read.fault = "names the pane stdout or stderr first";
    return read;
  }
  read.standardError = pane == QLatin1String("stderr");
  read.pattern.setPattern(blank < 0 ? QString() : argument.mid(blank + 1));
  if (blank < 0 || read.pattern.pattern().isEmpty()) {
    read.fault = "needs a pattern after the pane";
  } else if (!read.pattern.isValid()) {
    read.fault = "has a pattern that is not a regular expression: " +
                 read.pattern.errorString().toStdString();
  }
  return read;
}

// Why a step's argument does not fit its verb; empty when it does.
std::string ArgumentFault(const ScriptRunner::Step& step, bool argumentGiven) {
  const ScriptRunner::Verb& verb = *step.verb;
  const std::string name = verb.name;
  switch (verb.takes) {
    case Takes::Nothing:
      if (argumentGiven) return "'" + name + "' takes nothing after it";
      break;
    case Takes::Path:
    case Takes::Text:
      // An empty command is a command too.
      if (step.argument.isEmpty() && name != "send") {
        return "'" + name + "' needs something after it";
      }
      break;
    case Takes::Words:
      if (step.words.size() != verb.words) return "'" + name + "' takes: " + verb.form;
      break;
    case Takes::OptionalPath:
      break;
  }
  if (name == "wait" && !step.argument.isEmpty()) {
    const std::optional<double> seconds = ReadNumber(step.argument);
    if (!seconds || *seconds <= 0) return "'wait' takes a number of seconds greater than 0";
  }
  if (name == "send" && !Unescaped(step.argument)) {
    return "'send' takes \\xNN (not \\x00), \\t and \\\\ as escapes, and no other";
  }
  if (name == "poll-running") {
    const std::optional<double> milliseconds = ReadNumber(step.argument);
    if (!milliseconds || *milliseconds <= 0) return "'poll-running' takes milliseconds above 0";
  }
  if (name == "expect-line" || name == "expect-no-line") {
    const PanePattern read = ReadPanePattern(step.argument);
    if (!read.fault.empty()) return "'" + name + "' " + read.fault;
  }
  if (name == "expect-value") {
    for (int i = 1; i < 4; ++i) {
      if (!ReadNumber(step.words[i])) return "'expect-value' takes numbers after the vector";
    }
    if (*ReadNumber(step.words[3]) < 0) return "'expect-value' takes a tolerance of 0 or more";
  }
  if (name == "expect-length") {
    bool ok = false;
    if (step.words[1].toLong(&ok) < 0 || !ok) {
      return "'expect-length' takes a whole number of 0 or more";
    }
  }
  return {};
}

}  // namespace

ScriptRunner::ScriptRunner(TForm1& window, std::ostream& out, std::ostream& err, bool echo)
    : window_(window), out_(out), err_(err), echo_(echo) {
  SetDialogsForTest(this);
  binding::contract::SetCallListener(this);
  QObject::connect(window_.Memo1, &OutputPane::LinesAppended, &window_,
                   [this](const QString& lines) { TakeLines(false, lines); });
  QObject::connect(window_.Memo2, &OutputPane::LinesAppended, &window_,
                   [this](const QString& lines) { TakeLines(true, lines); });
}

ScriptRunner::~ScriptRunner() {
  QObject::disconnect(window_.Memo1, &OutputPane::LinesAppended, &window_, nullptr);
  QObject::disconnect(window_.Memo2, &OutputPane::LinesAppended, &window_, nullptr);
  binding::contract::SetCallListener(nullptr);
  SetDialogsForTest(nullptr);
}

std::string ScriptRunner::Language() {
  std::string text;
  for (const Verb& verb : kVerbs) {
    text += "  ";
    text += verb.form;
    text += "\n      ";
    text += verb.meaning;
    text += '\n';
  }
  text +=
      "  ! STEP\n      the step must fail: it passes when it fails, and fails when it succeeds\n";
  return text;
}

bool ScriptRunner::Parse(const QString& text, std::string* error) {
  steps_.clear();
  const QStringList lines = text.split(QLatin1Char('\n'));
  for (int i = 0; i < lines.size(); ++i) {
    QString line = lines[i];
    if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
    Step step;
    step.line = i + 1;
    // The step itself starts at its first non-blank, after a "!" that says it must fail.
    qsizetype at = 0;
    auto skipBlanks = [&] {
      while (at < line.size() && line[at].isSpace()) ++at;
    };
    skipBlanks();
    if (at == line.size() || line[at] == QLatin1Char('#')) continue;
    if (line[at] == QLatin1Char('!')) {
      step.mustFail = true;
      ++at;
      skipBlanks();
    }
    qsizetype end = at;
    while (end < line.size() && !line[end].isSpace()) ++end;
    const QString name = line.mid(at, end - at);
    step.verb = VerbNamed(name);
    std::string fault;
    if (step.verb == nullptr) {
      fault =
          name.isEmpty() ? "'!' needs a step after it" : "unknown step '" + Printable(name) + "'";
    } else {
      // The argument is the rest of the line after one blank: a command keeps its own blanks.
      const bool argumentGiven = end < line.size() && !line.mid(end).trimmed().isEmpty();
      step.argument = end < line.size() ? line.mid(end + 1) : QString();
      if (step.verb->takes != Takes::Text) step.argument = step.argument.trimmed();
      step.words = step.argument.split(QLatin1Char(' '), Qt::SkipEmptyParts);
      fault = ArgumentFault(step, argumentGiven);
    }
    if (!fault.empty()) {
      if (error != nullptr) *error = "line " + std::to_string(step.line) + ": " + fault;
      return false;
    }
    steps_.push_back(std::move(step));
  }
  return true;
}

bool ScriptRunner::Run() {
  for (const Step& step : steps_) {
    std::string shown = step.mustFail ? "! " : "";
    shown += step.verb->name;
    if (!step.argument.isEmpty()) shown += ' ' + Printable(step.argument);
    out_ << "> " << shown << std::endl;
    const bool failed = !CarryOut(step);
    const std::string logFailure = binding::contract::Program().LogFailure();
    // Neither can be expected: the run cannot go on.
    if (!logFailure.empty() || aborted_) {
      error_ = "line " + std::to_string(step.line) + ": " + shown + ": " +
               (logFailure.empty() ? "the window was closed" : logFailure);
      return false;
    }
    if (step.mustFail && failed) {
      out_ << "  failed as expected: " << failures_.front() << std::endl;
    } else if (step.mustFail) {
      error_ = "line " + std::to_string(step.line) + ": " + shown + ": was to fail, and did not";
      return false;
    } else if (failed) {
      std::string why;
      for (const std::string& failure : failures_) why += (why.empty() ? "" : "; ") + failure;
      error_ = "line " + std::to_string(step.line) + ": " + shown + ": " + why;
      if (const std::string library = LibraryErrorLine(); !library.empty()) {
        error_ += "; the library's last standard-error line: \"" + library + "\"";
      }
      return false;
    }
    if (step.verb->button == &TForm1::Button3) return true;  // quit
  }
  return true;
}

void ScriptRunner::Failed(const std::string& why) { failures_.push_back(why); }

bool ScriptRunner::CarryOut(const Step& step) {
  failures_.clear();
  stepLine_ = step.line;
  const binding::BackgroundReportCounts reports = binding::BackgroundReports();
  startsAtStep_ = reports.running;
  endsAtStep_ = reports.notRunning;
  (this->*step.verb->carry)(step);
  ProcessEvents();
  return failures_.empty();
}

std::string ScriptRunner::LibraryErrorLine() const { return lastLibraryError_; }

// ---- The steps ---------------------------------------------------------------------------------

bool ScriptRunner::Attach(const Step& step) {
  // The library named is held loaded across the attach, so that the bench attaches that very
  // one; one that cannot be loaded fails the step rather than let the bench fall back on the
  // bare name and check another library in its place.
  // An earlier attachment still waiting for its release would come back through that hold: the
  // attach waits for it first, and says so when it cannot.
  if (!binding::ReadyToAttach()) return false;
  platform::LibraryHandle named = nullptr;
  if (!step.argument.isEmpty()) {
    const std::string path = step.argument.toLocal8Bit().toStdString();
    named = platform::LoadSharedLibrary(path);
    if (named == nullptr) {
      Failed("cannot load " + Printable(step.argument) + ": " + platform::LastLoadError());
      return false;
    }
    nextFile_ = step.argument;
  }
  window_.Button1->click();
  platform::ReleaseSharedLibrary(named);
  nextFile_.reset();
  if (!binding::LibraryAttached.load() && !aborted_) {
    Failed("the library was not attached");
    return false;
  }
  return true;
}

bool ScriptRunner::PressButton(const Step& step) {
  (window_.*(step.verb->button))->click();
  return true;
}

bool ScriptRunner::LoadFile(const Step& step) {
  nextFile_ = step.argument;
  if (step.verb->button != nullptr) return StartLoader(step);
  window_.Button10->click();
  nextFile_.reset();
  return true;
}

bool ScriptRunner::StartLoader(const Step& step) {
  // The step ends once its worker is inside the library (or has said why it is not), so that
  // what comes next meets the call, not a thread still on its way.
  const int begun = loaderCallsBegun_.load();
  (window_.*(step.verb->button))->click();
  nextFile_.reset();
  QElapsedTimer elapsed;
  elapsed.start();
  while (loaderCallsBegun_.load() == begun && failures_.empty() &&
         elapsed.elapsed() < kStartGraceSeconds * 1000) {
    PauseBriefly();
    window_.DrainAllPostedTexts();
  }
  return true;
}

bool ScriptRunner::SetBreakpoint(const Step& step) {
  window_.Editt->setText(step.argument);
  window_.Button16->click();
  return true;
}

bool ScriptRunner::Send(const Step& step) {
  if (!binding::RequireAttached()) return false;
  judgeResults_ = false;
  const int result = binding::Command(*Unescaped(step.argument));
  judgeResults_ = true;
  out_ << "  Corvex_Command returned " << result << std::endl;
  return true;
}

bool ScriptRunner::PollRunning(const Step& step) {
  if (!binding::RequireAttached()) return false;
  if (!binding::Simulator().Bound(EntryPoint::Corvex_running)) {
    Failed("the library lacks Corvex_running");
    return false;
  }
  const auto length = std::chrono::milliseconds(static_cast<long>(*ReadNumber(step.argument)));
  std::atomic<long> asked{0};
  std::atomic<bool> done{false};
  std::thread poller([&] {
    const auto end = std::chrono::steady_clock::now() + length;
    while (std::chrono::steady_clock::now() < end) {
      binding::Call<EntryPoint::Corvex_running>();
      asked.fetch_add(1, std::memory_order_relaxed);
    }
    done.store(true);
  });
  while (!done.load()) PauseBriefly();
  poller.join();
  out_ << "  asked Corvex_running " << asked.load() << " times from another thread" << std::endl;
  return true;
}

namespace {

// A string list of the library's, copied: at most as many names as a sane list has.
std::vector<std::string> Names(char** list) {
  std::vector<std::string> names;
  for (int i = 0; list != nullptr && list[i] != nullptr && i < binding::contract::kMaxListEntries;
       ++i) {
    names.emplace_back(list[i]);
  }
  return names;
}

}  // namespace

bool ScriptRunner::CheckVectors(const Step& /*step*/) {
  if (!binding::RequireAttached()) return false;
  for (const EntryPoint entry :
       {EntryPoint::Corvex_AllPlots, EntryPoint::Corvex_AllVecs, EntryPoint::cxGet_Vec_Info}) {
    if (!binding::Simulator().Bound(entry)) {
      Failed(std::string("the library lacks ") + binding::InfoOf(entry).exportName);
      return false;
    }
  }
  std::optional<binding::contract::ContractChecker::Delivered> delivered;
  if (binding::contract::Checking() != nullptr) {
    delivered = binding::contract::Program().DeliveredPoints();
  }
  const std::vector<std::string> plots =
      Names(binding::Call<EntryPoint::Corvex_AllPlots>().value_or(nullptr));
  std::size_t vectors = 0;
  for (const std::string& plot : plots) {
    std::string name = plot;
    for (const std::string& vector :
         Names(binding::Call<EntryPoint::Corvex_AllVecs>(name.data()).value_or(nullptr))) {
      ++vectors;
      std::string qualified = plot + "." + vector;
      const VectorData* record =
          binding::Call<EntryPoint::cxGet_Vec_Info>(qualified.data()).value_or(nullptr);
      const std::string shown = Printable(qualified.c_str());
      if (record == nullptr) {
        Failed(shown + " is listed, but cxGet_Vec_Info has no record of it");
      } else if (record->length < 0) {
        Failed(shown + " has the length " + std::to_string(record->length));
      } else if (delivered && delivered->plotLabel == plot && record->length != delivered->points) {
        Failed(shown + " has the length " + std::to_string(record->length) + " where " +
               std::to_string(delivered->points) + " points were handed over");
      }
      if (failures_.size() >= 3) return false;  // enough to go on
    }
  }
  out_ << "  " << plots.size() << " plots, " << vectors << " vectors read" << std::endl;
  return failures_.empty();
}

bool ScriptRunner::TypeVector(const Step& step) {
  window_.Edit3->setText(step.argument);
  return true;
}

bool ScriptRunner::TypeCommand(const Step& step) {
  window_.ComboBox3->setCurrentIndex(-1);
  window_.ComboBox3->setEditText(step.argument);
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QCoreApplication::sendEvent(window_.ComboBox3, &press);
  return true;
}

bool ScriptRunner::Wait(const Step& step) {
  const double seconds = step.argument.isEmpty() ? kDefaultWaitSeconds : *ReadNumber(step.argument);
  return WaitForBackgroundEnd(seconds);
}

bool ScriptRunner::WaitForBackgroundEnd(double seconds) {
  // "bg" would only say so at every poll: without the export the run's end cannot be asked.
  if (binding::LibraryAttached.load() && !binding::Simulator().Bound(EntryPoint::Corvex_running)) {
    Failed("the library lacks Corvex_running: the end of the background run cannot be asked");
    return false;
  }
  const std::optional<AwaitedRun> awaited = std::exchange(awaited_, std::nullopt);
  QElapsedTimer elapsed;
  elapsed.start();
  auto running = [this] {
    window_.Button11->click();
    return window_.Button11->text() == QLatin1String("bgT");
  };
  // The run the last bg_run started may not have begun yet: it has, once the library reports it
  // running or says so through Corvex_running.
  bool reportedStart = false;
  if (awaited) {
    const double grace = std::min(seconds, kStartGraceSeconds);
    for (;;) {
      // A library that is no longer attached runs nothing the bench could wait for.
      if (!binding::LibraryAttached.load()) return true;
      reportedStart = binding::BackgroundReports().running > awaited->startsBefore;
      if (reportedStart || running()) break;
      if (elapsed.elapsed() > grace * 1000.0) {
        Failed("the background run started on line " + std::to_string(awaited->line) +
               " did not begin within " + Number(grace) +
               " s: the library reported no run and Corvex_running stayed false");
        return false;
      }
      PauseBriefly();
    }
  }
  for (;;) {
    if (!binding::LibraryAttached.load()) return true;
    const bool on = running();
    // A run whose start was reported has ended once its end is reported too: its last points
    // and lines come before that.
    const bool endReported =
        !reportedStart || binding::BackgroundReports().notRunning > awaited->endsBefore;
    // Loader threads inside the library count as its work too.
    if (!on && endReported && !binding::Simulator().CallInside()) return true;
    if (elapsed.elapsed() > seconds * 1000.0) {
      Failed(on ? "the background run was still on after " + Number(seconds) + " s"
                : "Corvex_running said the run was over, but the library had not reported its "
                  "end after " +
                      Number(seconds) + " s");
      return false;
    }
    PauseBriefly();
  }
}

bool ScriptRunner::ExpectLine(const Step& step) {
  const bool wanted = std::string(step.verb->name) == "expect-line";
  const PanePattern read = ReadPanePattern(step.argument);
  const OutputPane* pane = read.standardError ? window_.Memo2 : window_.Memo1;
  const QStringList lines = pane->Lines();
  const auto match = std::find_if(lines.begin(), lines.end(), [&](const QString& line) {
    return read.pattern.match(line).hasMatch();
  });
  const std::string paneName = read.standardError ? "stderr" : "stdout";
  if (wanted && match == lines.end()) {
    Failed("no line of the " + paneName + " pane (" + std::to_string(lines.size()) +
           " lines) matches " + Printable(read.pattern.pattern()));
    return false;
  }
  if (!wanted && match != lines.end()) {
    Failed("line " + std::to_string(match - lines.begin() + 1) + " of the " + paneName +
           " pane matches " + Printable(read.pattern.pattern()) + ": \"" + Printable(*match) +
           "\"");
    return false;
  }
  return true;
}

namespace {

// A vector named [PLOT.]VECTOR, with the plot the library is on when none is named.
struct NamedVector {
  std::string plot, vector;
  std::string Qualified() const { return plot + "." + vector; }
};
std::optional<NamedVector> ResolveVector(const QString& name, std::string* why) {
  const std::string text = name.toLocal8Bit().toStdString();
  const std::size_t dot = text.find('.');
  if (dot != std::string::npos && dot > 0)
    return NamedVector{text.substr(0, dot), text.substr(dot + 1)};
  if (!binding::Simulator().Bound(EntryPoint::Corvex_CurPlot)) {
    *why = "no plot named, and the library lacks Corvex_CurPlot";
    return std::nullopt;
  }
  const char* plot = binding::Call<EntryPoint::Corvex_CurPlot>().value_or(nullptr);
  if (plot == nullptr || *plot == '\0') {
    *why = "no plot named, and the library has no current plot";
    return std::nullopt;
  }
  return NamedVector{plot, text};
}

// A vector's real values; nothing, with the reason, when there are none to read.
std::optional<std::vector<double>> ReadValues(const std::string& qualified, std::string* why) {
  std::vector<double> values;
  const waveform::VectorReading reading = waveform::LibraryVectors().Read(
      qualified, 0,
      [&](const double* data, std::size_t count) { values.assign(data, data + count); });
  if (reading.status == waveform::ReadStatus::NotFound) {
    *why = "the library has no vector " + Printable(qualified.c_str());
    return std::nullopt;
  }
  if (reading.status == waveform::ReadStatus::NoRealValues) {
    *why = "the vector " + Printable(qualified.c_str()) + " has no real values";
    return std::nullopt;
  }
  return values;
}

}  // namespace

bool ScriptRunner::ExpectValue(const Step& step) {
  if (!binding::RequireAttached()) return false;
  std::string why;
  const std::optional<NamedVector> named = ResolveVector(step.words[0], &why);
  const double at = *ReadNumber(step.words[1]);
  const double expected = *ReadNumber(step.words[2]);
  const double tolerance = *ReadNumber(step.words[3]);
  if (!named) {
    Failed(why);
    return false;
  }
  // The plot's scale, found as the monitor found it for the plot it follows.
  std::string scale;
  const QString monitorScale = window_.Edit4->text();
  if (window_.Monitored().plot.toLocal8Bit().toStdString() == named->plot &&
      monitorScale != QLatin1String(TForm1::kScaleNameDesignText)) {
    scale = monitorScale.toLocal8Bit().toStdString();
  } else if (const std::optional<std::string> first =
                 waveform::LibraryVectors().FirstVectorName(named->plot)) {
    scale = *first;
  } else {
    Failed("the library lists no vectors for the plot " + Printable(named->plot.c_str()));
    return false;
  }
  const std::optional<std::vector<double>> scales = ReadValues(named->plot + "." + scale, &why);
  const std::optional<std::vector<double>> values =
      scales ? ReadValues(named->Qualified(), &why) : std::nullopt;
  if (!values) {
    Failed(why);
    return false;
  }
  const std::size_t count = std::min(scales->size(), values->size());
  std::optional<double> found;
  for (std::size_t i = 0; i < count && !found; ++i) {
    const double low = (*scales)[i];
    if (at == low) {
      found = (*values)[i];
    } else if (i + 1 < count && low < at && at < (*scales)[i + 1]) {
      const double fraction = (at - low) / ((*scales)[i + 1] - low);
      found = (*values)[i] + fraction * ((*values)[i + 1] - (*values)[i]);
    }
  }
  const std::string where =
      Printable(named->Qualified().c_str()) + " at " + scale + " = " + Number(at);
  if (!found) {
    Failed(where + ": the scale does not reach it (" + std::to_string(count) + " points" +
           (count > 0 ? ", from " + Number(scales->front()) + " to " + Number((*scales)[count - 1])
                      : std::string()) +
           ")");
    return false;
  }
  if (!(std::abs(*found - expected) <= tolerance)) {
    Failed(where + ": expected " + Number(expected) + " within " + Number(tolerance) + ", found " +
           Number(*found));
    return false;
  }
  return true;
}

bool ScriptRunner::ExpectLength(const Step& step) {
  if (!binding::RequireAttached()) return false;
  std::string why;
  const std::optional<NamedVector> named = ResolveVector(step.words[0], &why);
  if (!named) {
    Failed(why);
    return false;
  }
  if (!binding::Simulator().Bound(EntryPoint::cxGet_Vec_Info)) {
    Failed("the library lacks cxGet_Vec_Info");
    return false;
  }
  std::string qualified = named->Qualified();
  const VectorData* record =
      binding::Call<EntryPoint::cxGet_Vec_Info>(qualified.data()).value_or(nullptr);
  if (record == nullptr) {
    Failed("the library has no vector " + Printable(qualified.c_str()));
    return false;
  }
  const long wanted = step.words[1].toLong();
  if (record->length != wanted) {
    Failed(Printable(qualified.c_str()) + ": expected length " + std::to_string(wanted) +
           ", found " + std::to_string(record->length));
    return false;
  }
  return true;
}

// ---- What the steps' calls and the panes say ---------------------------------------------------

void ScriptRunner::Began(EntryPoint /*entry*/) {
  if (!window_.IsWindowThread()) loaderCallsBegun_.fetch_add(1);
}

void ScriptRunner::Returned(EntryPoint entry, const binding::contract::CallArgument& argument,
                            const binding::contract::CallResult& result) {
  if (!window_.IsWindowThread()) return;
  const bool resultLookedAt =
      entry == EntryPoint::Corvex_Init || entry == EntryPoint::Corvex_Init_Sync ||
      entry == EntryPoint::Corvex_Command || entry == EntryPoint::Corvex_Circ;
  const int* value = std::get_if<int>(&result);
  if (!resultLookedAt || value == nullptr) return;
  const char* const* text = std::get_if<const char*>(&argument);
  const std::string command = text != nullptr && *text != nullptr ? *text : "";
  // A result other than 0 fails the step, but for the one that carries out the library's own
  // request to be unloaded: the detach that follows says then whether that was an error.
  if (*value != 0) {
    if (!judgeResults_ || binding::UnloadRequested.load()) return;
    std::string call = binding::InfoOf(entry).exportName;
    if (entry == EntryPoint::Corvex_Command) {
      constexpr std::size_t kShown = 80;
      call += "(\"" + Printable(command.substr(0, kShown).c_str()) +
              (command.size() > kShown ? "...\")" : "\")");
    }
    Failed(call + " returned " + std::to_string(*value));
    return;
  }
  if (entry == EntryPoint::Corvex_Command && (command == "bg_run" || command == "bg_resume")) {
    awaited_ = AwaitedRun{stepLine_, startsAtStep_, endsAtStep_};
  }
}

void ScriptRunner::TakeLines(bool standardError, const QString& lines) {
  const QStringList split = lines.split(QLatin1Char('\n'));
  for (const QString& line : split) {
    if (echo_) (standardError ? err_ : out_) << Printable(line) << '\n';
    if (!standardError) continue;
    if (!BenchLine(line)) {
      lastLibraryError_ = Printable(line);
    } else if (line.startsWith(QLatin1String("DError: ")) ||
               line.contains(QLatin1String("ignored"))) {
      Failed("the bench answered \"" + Printable(line) + "\"");
    }
  }
  if (echo_) (standardError ? err_ : out_).flush();
}

bool ScriptRunner::CloseWindow() {
  // What was posted before the close is shown, and so written out, before the close stops the
  // window receiving.
  window_.DrainAllPostedTexts();
  if (!window_.CloseWaits() && window_.isVisible()) window_.close();
  QElapsedTimer elapsed;
  elapsed.start();
  while (window_.isVisible()) {
    // The close has asked the background run to halt: only a library whose run does not halt (or
    // that goes on saying it runs) keeps it waiting this long.
    if (elapsed.elapsed() > closeWaitSeconds_ * 1000) {
      if (!error_.empty()) error_ += "; ";
      error_ += "the window's close still waited for the library after " +
                std::to_string(closeWaitSeconds_) + " s: the program ends, leaving it loaded";
      window_.DrainAllPostedTexts();
      window_.close();  // the second request, which ends at once
      return false;
    }
    PauseBriefly();
  }
  return true;
}

void ScriptRunner::PauseBriefly() {
  QEventLoop loop;
  QTimer::singleShot(20, &loop, &QEventLoop::quit);
  loop.exec();
}

void ScriptRunner::ProcessEvents() {
  QCoreApplication::processEvents();
  window_.DrainAllPostedTexts();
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
  out_ << "error box: " << Printable(text) << std::endl;
  Failed("error box \"" + Printable(text) + "\"");
  aborted_ = true;
}

void ScriptRunner::ShowErrorBox(QWidget* /*parent*/, const QString& text) {
  // A step that a person would see fail (a netlist file that cannot be read) fails.
  out_ << "error box: " << Printable(text) << std::endl;
  Failed("error box \"" + Printable(text) + "\"");
}

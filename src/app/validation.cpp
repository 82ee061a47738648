#include "app/validation.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/script_session.h"
#include "platform/child_process.h"
#include "platform/error_text.h"
#include "platform/program_path.h"
#include "window/netlist_text.h"

namespace {

// ---- Texts for the system --------------------------------------------------------------------

// The suite keeps its names as QStrings and hands each over in the form its taker reads: the
// child's arguments and the file streams' paths wide on Windows, so that a name arrives whatever
// the ANSI code page holds; a name inside a script in the narrow text in which the child reads
// its script and its own arguments.
platform::ChildText ForChild(const QString& text) {
#if defined(_WIN32)
  return platform::ChildText(text.toStdWString());
#else
  return platform::ChildText(QFile::encodeName(text).toStdString());
#endif
}

std::filesystem::path ForStream(const QString& path) {
#if defined(_WIN32)
  return std::filesystem::path(path.toStdWString());
#else
  return std::filesystem::path(QFile::encodeName(path).toStdString());
#endif
}

std::string Narrow(const QString& text) { return text.toLocal8Bit().toStdString(); }

// ---- The scenarios ---------------------------------------------------------------------------

// A scenario: its name, what it checks, and its script, in which {LIB} stands for the library,
// {CIRCUIT} for the step that puts the circuit into it ("internal", or "load NETLIST"), {FILE} for
// a netlist file, {VECTOR} for the vector to monitor, {WAIT} for how long a wait may take, {LONG}
// for a text of 64 KiB.
struct Scenario {
  const char* name;
  const char* checks;
  const char* script;
  bool needsVector = false;  // skipped for a netlist of the user's without --vector
};

const Scenario kScenarios[] = {
    {"attach-detach", "attaches, detaches and attaches again, three times over",
     "attach {LIB}\ndetach\nattach {LIB}\ndetach\nattach {LIB}\ndetach\n"},
    {"foreground", "the circuit runs on the window's thread; its plots and vectors are read",
     "attach {LIB}\n{CIRCUIT}\ncommand run\nplots\nvecs\ngetvec\ndetach\n"},
    {"background",
     "the circuit runs in the background: its thread reported running and ended, points from one "
     "thread, numbered from 0",
     "attach {LIB}\n{CIRCUIT}\nbg_run\nwait {WAIT}\nplots\nvecs\ngetvec\ndetach\n"},
    {"halt-resume",
     "a background run halted and resumed goes on in its plot, its points numbered on",
     "attach {LIB}\n{CIRCUIT}\nbg_run\nbg_halt\nsend bg_resume\nwait {WAIT}\ndetach\n"},
    {"breakpoint", "a breakpoint stops the background run, and bg_resume takes it on",
     "attach {LIB}\n{CIRCUIT}\nbreakpoint 1e-9\nbg_run\nwait {WAIT}\nsend bg_resume\nwait "
     "{WAIT}\ndetach\n"},
    {"monitor", "the monitor follows {VECTOR}: the plot is described before its points",
     "attach {LIB}\nvector {VECTOR}\n{CIRCUIT}\nbg_run\nwait {WAIT}\nexpect-line stdout "
     "^DNote: Vector .* found in plot\ndetach\n",
     true},
    {"browse",
     "every plot and vector is listed and read; the vectors of the plot just made are as long as "
     "the points handed over",
     "attach {LIB}\n{CIRCUIT}\nbg_run\nwait {WAIT}\nplots\nvecs\ngetvec\ncheck-vectors\ndetach\n"},
    {"loader-threads",
     "netlists and source commands on loader threads, one detached from while its call runs",
     "attach {LIB}\nload_thread {FILE}\nwait {WAIT}\nsource_thread\nwait {WAIT}\nload_thread "
     "{FILE}\ndetach\nattach {LIB}\ndetach\n"},
    {"exit-routes", "Detach and Quit during a background run halt it before the release",
     "attach {LIB}\n{CIRCUIT}\nbg_run\ndetach\nattach {LIB}\n{CIRCUIT}\nbg_run\nquit\n"},
    {"hostile-commands",
     "commands empty, 64 KiB long, not UTF-8 and with control characters are answered; the "
     "library still runs",
     "attach {LIB}\nsend \nsend {LONG}\nsend \\xff\\xfe\\xc3( not UTF-8\nsend echo "
     "\\x01\\x02\\x1b[31m\\x7f\\t\n{CIRCUIT}\nbg_run\nwait {WAIT}\ndetach\n"},
    {"running-elsewhere", "Corvex_running asked from another thread during a background run",
     "attach {LIB}\n{CIRCUIT}\nbg_run\npoll-running 200\nwait {WAIT}\ndetach\n"},
    {"quick-succession", "bg_run and bg_halt in quick succession; the runs never overlap",
     "attach {LIB}\n{CIRCUIT}\nsend bg_run\nsend bg_halt\nsend bg_run\nsend bg_halt\nsend "
     "bg_run\nwait {WAIT}\ndetach\n"},
};

// The built-in circuit, for the loader threads when no netlist is given (the lines "Internal
// array" hands over).
constexpr char kInternalCircuitFile[] =
    "titel: circuit via char array\nV1 1 0 1\nR1 1 2 1\nC1 2 0 1 ic=0\n.tran 10u 3 uic\nV2 11 0 "
    "EXTERNAL 2\n.end\n";

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// ---- Options ---------------------------------------------------------------------------------

constexpr char kValidateUsage[] =
    "usage: cx_start --validate LIBRARY [NETLIST] [options]\n"
    "  runs every scenario against LIBRARY, each in a process of its own; without NETLIST the\n"
    "  built-in circuit serves\n"
    "  --include PATTERN   only the scenarios whose names match (wildcards * and ?; may be given\n"
    "                      again, or as a comma-separated list)\n"
    "  --exclude PATTERN   leave out the scenarios whose names match\n"
    "  --only-failed       only the scenarios that did not pass in the last run on LIBRARY\n"
    "  --in-process        run them in this process, one after another, for a debugger (a crash\n"
    "                      ends the suite; no time limit)\n"
    "  --timeout SECONDS   each scenario's time limit (60)\n"
    "  --vector NAME       the vector the monitor follows (v(2) of the built-in circuit; with\n"
    "                      NETLIST and without it, the monitor's scenario is skipped)\n"
    "  --junit FILE        write the results as JUnit XML\n"
    "  --trace FILE        write every call and callback as Chrome trace events\n"
    "  --keep DIR          keep each scenario's script, output and log in DIR\n"
    "  --list              list the scenarios and what each checks\n"
    "exit status: 0 all passed, 1 one did not, 2 the suite could not run\n";

struct Options {
  std::string library, netlist;
  std::vector<std::string> include, exclude;
  bool onlyFailed = false, inProcess = false, list = false;
  double timeout = 60;
  std::string vector;  // empty: v(2) of the built-in circuit
  std::string junit, trace, keep;
};

bool ParseOptions(int argc, char** argv, Options* options, std::string* error) {
  std::vector<std::string> positional;
  for (int i = 2; i < argc; ++i) {
    const std::string argument = argv[i];
    auto value = [&](std::string* into) {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        *error = argument + " needs a value";
        return false;
      }
      *into = argv[++i];
      return true;
    };
    std::string text;
    if (argument == "--include" || argument == "--exclude") {
      if (!value(&text)) return false;
      std::vector<std::string>& list =
          argument == "--include" ? options->include : options->exclude;
      std::stringstream parts(text);
      for (std::string part; std::getline(parts, part, ',');) {
        if (!part.empty()) list.push_back(part);
      }
    } else if (argument == "--only-failed") {
      options->onlyFailed = true;
    } else if (argument == "--in-process") {
      options->inProcess = true;
    } else if (argument == "--list") {
      options->list = true;
    } else if (argument == "--timeout") {
      if (!value(&text)) return false;
      char* end = nullptr;
      options->timeout = std::strtod(text.c_str(), &end);
      if (end == text.c_str() || *end != '\0' || !(options->timeout > 0)) {
        *error = "--timeout needs a number of seconds above 0";
        return false;
      }
    } else if (argument == "--vector") {
      if (!value(&options->vector)) return false;
    } else if (argument == "--junit") {
      if (!value(&options->junit)) return false;
    } else if (argument == "--trace") {
      if (!value(&options->trace)) return false;
    } else if (argument == "--keep") {
      if (!value(&options->keep)) return false;
    } else if (argument == "--help") {
      *error = "";
      return false;
    } else if (argument.starts_with("--")) {
      *error = "unknown option " + argument;
      return false;
    } else {
      positional.push_back(argument);
    }
  }
  if (options->list && positional.empty()) return true;
  if (positional.empty() || positional.size() > 2) {
    *error = positional.empty() ? "--validate needs a library" : "too many arguments";
    return false;
  }
  options->library = Narrow(QFileInfo(QString::fromLocal8Bit(positional[0])).absoluteFilePath());
  if (positional.size() == 2) {
    options->netlist = Narrow(QFileInfo(QString::fromLocal8Bit(positional[1])).absoluteFilePath());
  }
  return true;
}

bool Matches(const std::string& name, const std::vector<std::string>& patterns) {
  for (const std::string& pattern : patterns) {
    const QRegularExpression wildcard(
        QRegularExpression::wildcardToRegularExpression(QString::fromStdString(pattern)));
    if (wildcard.match(QString::fromStdString(name)).hasMatch()) return true;
  }
  return false;
}

// Where the results of the last run on a library are kept, for --only-failed.
QString LastResultsPath(const std::string& library) {
  const QString directory =
      QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + "/cx_start";
  const QByteArray key =
      QCryptographicHash::hash(QByteArray::fromStdString(library), QCryptographicHash::Sha1)
          .toHex()
          .left(16);
  return directory + "/validate-" + QString::fromLatin1(key) + ".txt";
}

// ---- One scenario's result -------------------------------------------------------------------

enum class Verdict { Passed, Failed, Crashed, Hung, Skipped };
const char* VerdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::Passed:
      return "passed";
    case Verdict::Failed:
      return "failed";
    case Verdict::Crashed:
      return "crashed";
    case Verdict::Hung:
      return "hung";
    case Verdict::Skipped:
      return "skipped";
  }
  return "";
}

struct Result {
  const Scenario* scenario = nullptr;
  Verdict verdict = Verdict::Passed;
  double seconds = 0;
  std::string cause;                   // empty when it passed
  std::vector<std::string> lastLines;  // the last lines of its output that were not the suite's
  std::string output;                  // all of it, for the JUnit file
  QString logPath;
  double endTime = 0;  // the log's last time, where a crash or hang is put in the trace
};

std::string ReadWhole(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll().toStdString();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// The results kept by the last run: a scenario's name and its verdict, one a line.
std::map<std::string, std::string> ReadLastResults(const QString& path) {
  std::map<std::string, std::string> results;
  for (const std::string& line : Lines(ReadWhole(path))) {
    const std::size_t blank = line.find(' ');
    if (blank != std::string::npos) results[line.substr(0, blank)] = line.substr(blank + 1);
  }
  return results;
}

// The cause a script run gives: the line that says what failed, or the first rule broken.
std::string ScriptCause(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    if (line.starts_with("script: ")) return line.substr(8);
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with("contract: ") || lines[i] == "contract: no rule broken") continue;
    if (i + 1 < lines.size()) {
      // "  point-index: 1 time, first by DataCallback: ..."
      std::string rule = lines[i + 1];
      rule.erase(0, rule.find_first_not_of(' '));
      const std::size_t colon = rule.find(':');
      const std::size_t by = rule.find(", first by ");
      if (colon != std::string::npos && by != std::string::npos) {
        return "contract rule " + rule.substr(0, colon) + " broken by " + rule.substr(by + 11);
      }
      return rule;
    }
  }
  return {};
}

// The number or name a record holds under key, as written: "key":VALUE up to the next ',' or '}'.
QByteArray Field(const QByteArray& line, const char* key) {
  const QByteArray marker = QByteArray("\"") + key + "\":";
  const qsizetype at = line.indexOf(marker);
  if (at < 0) return {};
  const qsizetype from = at + marker.size();
  qsizetype to = from;
  while (to < line.size() && line[to] != ',' && line[to] != '}') ++to;
  return line.mid(from, to - from);
}

// What each thread was doing when the log ends, as its last record tells: inside a call that has
// not returned, or last seen in a callback. The window's thread is the one that called
// Corvex_Init.
struct InProgress {
  std::string text;  // "in Corvex_Command(\"\") on the window's thread; ..."
  double lastTime = 0;
};
InProgress ReadInProgress(const QString& logPath) {
  InProgress progress;
  QFile file(logPath);
  if (!file.open(QIODevice::ReadOnly)) return progress;
  // The head names the window's thread; the tail holds each thread's last record.
  const QByteArray head = file.read(16 * 1024);
  constexpr qint64 kTail = 512 * 1024;
  if (file.size() > kTail) file.seek(file.size() - kTail);
  QByteArray tail = file.size() > kTail ? file.read(kTail) : head + file.readAll();
  if (file.size() > kTail) tail = tail.mid(tail.indexOf('\n') + 1);  // from a whole line on
  std::string windowThread;
  for (const QByteArray& line : head.split('\n')) {
    const QJsonObject record = QJsonDocument::fromJson(line).object();
    if (record.value("call").toString() == "Corvex_Init") {
      windowThread = Field(line, "thread").toStdString();
      break;
    }
  }
  std::map<std::string, QJsonObject> last;  // by thread
  std::vector<std::string> order;
  for (const QByteArray& line : tail.split('\n')) {
    const QJsonObject record = QJsonDocument::fromJson(line).object();
    if (record.isEmpty() || record.contains("breach")) continue;
    const std::string thread = Field(line, "thread").toStdString();
    if (!last.count(thread)) order.push_back(thread);
    last[thread] = record;
    progress.lastTime = record.value("t").toDouble();
  }
  // Threads other than the window's are named by the order they first show up in, as the log's
  // own ids are long hashes.
  int others = 0;
  for (const std::string& thread : order) {
    const QJsonObject& record = last[thread];
    const std::string who = thread == windowThread
                                ? "the window's thread"
                                : "another thread (#" + std::to_string(++others) + ")";
    std::string where;
    if (record.contains("call")) {
      where = "in " + record.value("call").toString().toStdString();
      if (record.contains("argument")) {
        std::string argument = record.value("argument").toString().toStdString();
        if (argument.size() > 40) argument = argument.substr(0, 40) + "...";
        where += "(\"" + argument + "\")";
      }
    } else if (record.value("callback") == "BackgroundStateCallback" &&
               record.value("notRunning").toBool()) {  // NOLINT(bugprone-branch-clone)
      // A background run's thread that had ended.
      continue;
    } else if (record.contains("callback")) {
      where = "last in " + record.value("callback").toString().toStdString();
    } else {
      continue;  // returned, released: nothing in progress there
    }
    progress.text += (progress.text.empty() ? "" : "; ") + where + " on " + who;
  }
  return progress;
}

std::vector<std::string> LastOutputLines(const std::vector<std::string>& lines, std::size_t count) {
  std::vector<std::string> kept;
  for (auto line = lines.rbegin(); line != lines.rend() && kept.size() < count; ++line) {
    if (line->empty() || line->starts_with("> ") || line->starts_with("script: ") ||
        line->starts_with("contract: ") || line->starts_with("  ") ||
        line->starts_with("QStandardPaths: ")) {
      continue;
    }
    kept.insert(kept.begin(), *line);
  }
  return kept;
}

// ---- Reports ---------------------------------------------------------------------------------

std::string XmlEscaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        // XML 1.0 allows no control character but tab, line feed and carriage return.
        if (byte < 0x20 && c != '\t' && c != '\n' && c != '\r') {
          out += '?';
        } else {
          out += c;
        }
    }
  }
  // Bytes that are not UTF-8 would make the file unreadable: the text goes through as UTF-8.
  return QString::fromUtf8(out).toUtf8().toStdString();
}

bool WriteJUnit(const std::string& path, const std::string& library,
                const std::vector<Result>& results, std::string* error) {
  int failures = 0, errors = 0, skipped = 0;
  double total = 0;
  for (const Result& result : results) {
    skipped += result.verdict == Verdict::Skipped ? 1 : 0;
    failures += result.verdict == Verdict::Failed ? 1 : 0;
    errors += result.verdict == Verdict::Crashed || result.verdict == Verdict::Hung ? 1 : 0;
    total += result.seconds;
  }
  char seconds[32];
  std::ostringstream xml;
  std::snprintf(seconds, sizeof seconds, "%.3f", total);
  xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<testsuites tests=\"" << results.size() << "\" failures=\"" << failures << "\" errors=\""
      << errors << "\" time=\"" << seconds << "\">\n"
      << "  <testsuite name=\"cx_start --validate " << XmlEscaped(library) << "\" tests=\""
      << results.size() << "\" failures=\"" << failures << "\" errors=\"" << errors
      << "\" skipped=\"" << skipped << "\" time=\"" << seconds << "\">\n";
  for (const Result& result : results) {
    std::snprintf(seconds, sizeof seconds, "%.3f", result.seconds);
    xml << "    <testcase classname=\"cx_start.validate\" name=\"" << result.scenario->name
        << "\" time=\"" << seconds << "\">\n";
    if (result.verdict == Verdict::Skipped) {
      xml << "      <skipped message=\"" << XmlEscaped(result.cause) << "\"/>\n";
    } else if (result.verdict != Verdict::Passed) {
      const char* element = result.verdict == Verdict::Failed ? "failure" : "error";
      xml << "      <" << element << " type=\"" << VerdictName(result.verdict) << "\" message=\""
          << XmlEscaped(result.cause) << "\">" << XmlEscaped(result.cause);
      for (const std::string& line : result.lastLines) xml << "\n" << XmlEscaped(line);
      xml << "</" << element << ">\n";
    }
    xml << "      <system-out>" << XmlEscaped(result.output) << "</system-out>\n"
        << "    </testcase>\n";
  }
  xml << "  </testsuite>\n</testsuites>\n";
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << xml.str();
  file.close();
  if (!file) {
    *error = "cannot write " + path + ": " + platform::ErrorText(errno);
    return false;
  }
  return true;
}

// The calls and callbacks of each scenario's log as Chrome trace events: a process a scenario, a
// track a thread, a call a slice from its start to its return, a callback a slice of its own (a
// run of points one after another on a thread, one slice that counts them), breaches and the end
// of a crashed or hung scenario instant events.
bool WriteTrace(const std::string& path, const std::vector<Result>& results, std::string* error) {
  QJsonArray events;
  auto event = [&](const QJsonObject& object) { events.append(object); };
  for (std::size_t index = 0; index < results.size(); ++index) {
    const Result& result = results[index];
    const int pid = static_cast<int>(index) + 1;
    event({{"name", "process_name"},
           {"ph", "M"},
           {"pid", pid},
           {"args", QJsonObject{{"name", result.scenario->name}}}});
    QFile file(result.logPath);
    if (!file.open(QIODevice::ReadOnly)) continue;
    std::map<QString, int> tids;
    std::map<int, std::vector<QString>> open;  // calls not yet returned, by thread
    // A run's points and the source and sync callbacks around them are most of a log: on a thread
    // they make one slice until something else happens there, read by their fields rather than
    // parsed whole, and counted by name.
    struct Burst {
      double first = 0, last = 0;
      int count = 0;
      std::map<QString, int> byName;
      int firstIndex = -1, lastIndex = -1;  // of the points in it
    };
    std::map<int, Burst> bursts;
    auto flushBurst = [&](int tid) {
      Burst& burst = bursts[tid];
      if (burst.count == 0) return;
      QJsonObject counts;
      for (const auto& [name, count] : burst.byName) counts.insert(name, count);
      QJsonObject args{{"callbacks", counts}};
      if (burst.firstIndex >= 0) {
        args.insert("firstPointIndex", burst.firstIndex);
        args.insert("lastPointIndex", burst.lastIndex);
      }
      event({{"name", burst.count == 1 ? burst.byName.begin()->first
                                       : QString("callbacks x%1").arg(burst.count)},
             {"cat", "callback"},
             {"ph", "X"},
             {"ts", burst.first * 1e6},
             {"dur", (burst.last - burst.first) * 1e6},
             {"pid", pid},
             {"tid", tid},
             {"args", args}});
      burst = Burst{};
    };
    static const QByteArray kHot[] = {"DataCallback", "SyncCallback", "VoltageSourceCallback",
                                      "CurrentSourceCallback"};
    double lastTime = 0;
    while (!file.atEnd()) {
      const QByteArray line = file.readLine();
      const QByteArray callback = Field(line, "callback");
      const bool hot = std::any_of(std::begin(kHot), std::end(kHot), [&](const QByteArray& name) {
        return callback == "\"" + name + "\"";
      });
      if (hot) {
        const QString thread = QString::fromLatin1(Field(line, "thread"));
        if (tids.count(thread)) {  // a thread's first record is read whole, for its name
          const int tid = tids[thread];
          const double t = Field(line, "t").toDouble();
          lastTime = t;
          Burst& burst = bursts[tid];
          if (burst.count == 0) burst.first = t;
          burst.last = t;
          ++burst.count;
          ++burst.byName[QString::fromLatin1(callback.mid(1, callback.size() - 2))];
          if (callback == "\"DataCallback\"") {
            const int pointIndex = Field(line, "pointIndex").toInt();
            if (burst.firstIndex < 0) burst.firstIndex = pointIndex;
            burst.lastIndex = pointIndex;
          }
          continue;
        }
      }
      const QJsonObject record = QJsonDocument::fromJson(line).object();
      if (record.isEmpty()) continue;
      const QString thread = QString::fromLatin1(Field(line, "thread"));
      if (!tids.count(thread)) {
        const int tid = static_cast<int>(tids.size()) + 1;
        tids[thread] = tid;
        event({{"name", "thread_name"},
               {"ph", "M"},
               {"pid", pid},
               {"tid", tid},
               {"args", QJsonObject{{"name", tid == 1 ? QString("window")
                                                      : QString("thread %1").arg(thread)}}}});
      }
      const int tid = tids[thread];
      const double t = record.value("t").toDouble();
      lastTime = t;
      QJsonObject args = record;
      args.remove("t");
      args.remove("thread");
      flushBurst(tid);
      if (record.contains("call")) {
        const QString name = record.value("call").toString();
        open[tid].push_back(name);
        event({{"name", name},
               {"cat", "call"},
               {"ph", "B"},
               {"ts", t * 1e6},
               {"pid", pid},
               {"tid", tid},
               {"args", args}});
      } else if (record.contains("returned")) {
        if (!open[tid].empty()) open[tid].pop_back();
        event({{"ph", "E"}, {"ts", t * 1e6}, {"pid", pid}, {"tid", tid}, {"args", args}});
      } else if (record.contains("callback")) {
        event({{"name", record.value("callback").toString()},
               {"cat", "callback"},
               {"ph", "X"},
               {"ts", t * 1e6},
               {"dur", 0},
               {"pid", pid},
               {"tid", tid},
               {"args", args}});
      } else if (record.contains("breach")) {
        event({{"name", "breach: " + record.value("breach").toString()},
               {"cat", "breach"},
               {"ph", "i"},
               {"s", "t"},
               {"ts", t * 1e6},
               {"pid", pid},
               {"tid", tid},
               {"args", args}});
      } else if (record.contains("released")) {
        event({{"name", "released"},
               {"cat", "library"},
               {"ph", "i"},
               {"s", "t"},
               {"ts", t * 1e6},
               {"pid", pid},
               {"tid", tid}});
      }
    }
    for (auto& [tid, burst] : bursts) flushBurst(tid);
    if (result.verdict == Verdict::Crashed || result.verdict == Verdict::Hung) {
      event({{"name",
              QString(VerdictName(result.verdict)) + ": " + QString::fromStdString(result.cause)},
             {"cat", "result"},
             {"ph", "i"},
             {"s", "p"},
             {"ts", lastTime * 1e6},
             {"pid", pid},
             {"tid", 1}});
    }
    // Calls that never returned end where the scenario did.
    for (auto& [tid, calls] : open) {
      for (std::size_t i = 0; i < calls.size(); ++i) {
        event({{"ph", "E"}, {"ts", lastTime * 1e6}, {"pid", pid}, {"tid", tid}});
      }
    }
  }
  QFile file(QString::fromLocal8Bit(path));
  const QByteArray json =
      QJsonDocument(QJsonObject{{"traceEvents", events}, {"displayTimeUnit", "ms"}})
          .toJson(QJsonDocument::Compact);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(json) != json.size() ||
      !file.flush()) {
    *error = "cannot write " + path + ": " + file.errorString().toStdString();
    return false;
  }
  return true;
}

void PrintRow(const Result& result) {
  std::printf("| %-18s | %-7s | %7.2f | %s |\n", result.scenario->name, VerdictName(result.verdict),
              result.seconds, result.cause.empty() ? "" : result.cause.c_str());
  std::fflush(stdout);
}

}  // namespace

bool ValidationAsked(int argc, char** argv) {
  return argc > 1 && std::strcmp(argv[1], "--validate") == 0;
}

int RunValidation(int argc, char** argv) {
  constexpr int kCouldNotRun = 2;
  Options options;
  std::string error;
  if (!ParseOptions(argc, argv, &options, &error)) {
    if (!error.empty()) std::cerr << "cx_start: " << error << "\n";
    std::cerr << kValidateUsage;
    return kCouldNotRun;
  }
  // Run in this process, the scenarios need the application, offscreen as in a child.
  std::optional<QApplication> application;
  if (options.inProcess) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    application.emplace(argc, argv);
  }
  if (options.list) {
    for (const Scenario& scenario : kScenarios) {
      std::printf("%-18s %s\n", scenario.name,
                  Replaced(scenario.checks, "{VECTOR}",
                           options.vector.empty() ? "the vector" : options.vector)
                      .c_str());
    }
    return 0;
  }
  if (!QFileInfo::exists(QString::fromStdString(options.library))) {
    std::cerr << "cx_start: no library " << options.library << "\n";
    return kCouldNotRun;
  }
  if (!options.netlist.empty() && !QFileInfo::exists(QString::fromStdString(options.netlist))) {
    std::cerr << "cx_start: no netlist " << options.netlist << "\n";
    return kCouldNotRun;
  }

  // The scenarios asked for.
  std::map<std::string, std::string> lastRun;
  const QString lastPath = LastResultsPath(options.library);
  if (options.onlyFailed) lastRun = ReadLastResults(lastPath);
  std::vector<const Scenario*> chosen;
  for (const Scenario& scenario : kScenarios) {
    if (!options.include.empty() && !Matches(scenario.name, options.include)) continue;
    if (Matches(scenario.name, options.exclude)) continue;
    if (options.onlyFailed && !lastRun.empty() && lastRun[scenario.name] == "passed") continue;
    chosen.push_back(&scenario);
  }
  if (chosen.empty()) {
    std::cerr << "cx_start: no scenario left to run\n";
    return kCouldNotRun;
  }

  // Each scenario's files: in --keep's directory, else in one that goes with the suite.
  QTemporaryDir temporary;
  QString directory = temporary.path();
  if (!options.keep.empty()) {
    QDir().mkpath(QString::fromLocal8Bit(options.keep));
    directory = QFileInfo(QString::fromLocal8Bit(options.keep)).absoluteFilePath();
  }
  if (!temporary.isValid() && options.keep.empty()) {
    std::cerr << "cx_start: cannot make a directory for the scenarios' files\n";
    return kCouldNotRun;
  }
  // A copy of the program runs them, so that the settings file that Quit writes lands there.
  const std::string self = platform::ExecutablePath();
#if defined(_WIN32)
  const QString program = directory + "/cx_start.exe";
#else
  const QString program = directory + "/cx_start";
#endif
  QFile::remove(program);
  if (self.empty() || !QFile::copy(QString::fromLocal8Bit(self), program)) {
    std::cerr << "cx_start: cannot copy the program into " << directory.toStdString() << "\n";
    return kCouldNotRun;
  }
  // The netlist as the scenarios load it: one that runs itself in a control section (which "Load
  // file" refuses) without its sections, since the scenarios run it.
  std::string netlistFile = options.netlist;
  if (netlistFile.empty()) {
    netlistFile = Narrow(directory + "/internal.cir");
    std::ofstream(ForStream(directory + "/internal.cir")) << kInternalCircuitFile;
  } else {
    netlist::FileContents contents = netlist::ReadWholeFile(options.netlist);
    if (!contents.failure.empty()) {
      std::cerr << "cx_start: cannot read " << options.netlist << ": " << contents.failure << "\n";
      return kCouldNotRun;
    }
    const netlist::NetlistLines lines(std::move(contents.bytes));
    if (netlist::FindRefusedCommand(lines.Lines())) {
      const QString copyPath =
          directory + "/" + QFileInfo(QString::fromLocal8Bit(options.netlist)).fileName();
      netlistFile = Narrow(copyPath);
      std::ofstream copy(ForStream(copyPath));
      for (std::string_view line : netlist::WithoutControlSections(lines.Lines())) {
        copy << line << '\n';
      }
      std::printf("%s runs itself in a control section: the scenarios load it without it\n",
                  options.netlist.c_str());
    }
  }
  const std::string circuit = options.netlist.empty() ? "internal" : "load " + netlistFile;
  const std::string vector = !options.vector.empty()   ? options.vector
                             : options.netlist.empty() ? "v(2)"
                                                       : "";
  const int waitSeconds = std::max(1, static_cast<int>(options.timeout * 0.6));

  std::printf("validating %s%s%s: %zu scenarios, each within %g s\n\n", options.library.c_str(),
              options.netlist.empty() ? "" : " with ", options.netlist.c_str(), chosen.size(),
              options.timeout);
  std::printf("| %-18s | %-7s | %7s | %s |\n|---|---|---|---|\n", "scenario", "result", "seconds",
              "first cause");
  std::vector<Result> results;
  for (const Scenario* scenario : chosen) {
    std::string script = scenario->script;
    script = Replaced(script, "{CIRCUIT}", circuit);
    script = Replaced(script, "{LIB}", options.library);
    script = Replaced(script, "{FILE}", netlistFile);
    script = Replaced(script, "{VECTOR}", vector);
    script = Replaced(script, "{WAIT}", std::to_string(waitSeconds));
    script = Replaced(script, "{LONG}", std::string(64 * 1024, 'x'));
    const QString base = directory + "/" + scenario->name;
    const QString scriptPath = base + ".script", outputPath = base + ".out",
                  logPath = base + ".jsonl";
    std::ofstream(ForStream(scriptPath)) << script;

    Result result;
    result.scenario = scenario;
    result.logPath = logPath;
    if (scenario->needsVector && vector.empty()) {
      result.verdict = Verdict::Skipped;
      result.cause = "no vector to monitor: give one with --vector";
    } else if (options.inProcess) {
      std::ofstream output(ForStream(outputPath));
      ScriptSessionOptions session;
      session.check = true;
      session.checkLog = Narrow(logPath);
      session.closeWaitSeconds = 2;
      std::string usage;
      const auto start = std::chrono::steady_clock::now();
      const int status =
          RunScriptSession(QString::fromStdString(script), session, output, output, &usage);
      result.seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      output << usage;
      output.close();
      result.output = ReadWhole(outputPath);
      result.verdict = status == kScriptPassed ? Verdict::Passed : Verdict::Failed;
      if (status != kScriptPassed) result.cause = ScriptCause(Lines(result.output));
    } else {
      const platform::ChildOutcome outcome = platform::RunChild(
          {ForChild(program), "--check", "--check-log", ForChild(logPath), "--close-wait", "2",
           "--crash-report", ForChild(base + ".crash"), "--script", ForChild(scriptPath)},
          ForChild(outputPath), options.timeout, {{"QT_QPA_PLATFORM", "offscreen"}});
      if (!outcome.started) {
        std::cerr << "cx_start: " << outcome.error << "\n";
        return kCouldNotRun;
      }
      result.seconds = outcome.seconds;
      result.output = ReadWhole(outputPath);
      const std::vector<std::string> lines = Lines(result.output);
      if (outcome.timedOut || outcome.signal != 0) {
        const InProgress progress = ReadInProgress(logPath);
        result.endTime = progress.lastTime;
        result.verdict = outcome.timedOut ? Verdict::Hung : Verdict::Crashed;
        char limit[64];
        std::snprintf(limit, sizeof limit, "no end within %g s", options.timeout);
        result.cause = outcome.timedOut ? limit : platform::SignalName(outcome.signal);
        if (!progress.text.empty()) result.cause += ": " + progress.text;
      } else if (outcome.exitCode != kScriptPassed) {
        result.verdict = Verdict::Failed;
        result.cause = ScriptCause(lines);
        if (result.cause.empty()) {
          result.cause = "exited with status " + std::to_string(outcome.exitCode);
        }
      }
      if (result.verdict != Verdict::Passed) result.lastLines = LastOutputLines(lines, 3);
    }
    PrintRow(result);
    results.push_back(std::move(result));
  }

  int passed = 0, skipped = 0;
  for (const Result& result : results) {
    passed += result.verdict == Verdict::Passed ? 1 : 0;
    skipped += result.verdict == Verdict::Skipped ? 1 : 0;
  }
  for (const Result& result : results) {
    if (result.lastLines.empty()) continue;
    std::printf("\n%s %s; its last lines:\n", result.scenario->name, VerdictName(result.verdict));
    for (const std::string& line : result.lastLines) std::printf("  %s\n", line.c_str());
  }
  const int failed = static_cast<int>(results.size()) - passed - skipped;
  std::printf("\n%d passed, %d failed", passed, failed);
  if (skipped != 0) std::printf(", %d skipped", skipped);
  std::printf("\n");

  // What this run found, for the next --only-failed (scenarios not run keep what they had).
  std::map<std::string, std::string> kept = ReadLastResults(lastPath);
  for (const Result& result : results) kept[result.scenario->name] = VerdictName(result.verdict);
  QDir().mkpath(QFileInfo(lastPath).path());
  std::ofstream last(ForStream(lastPath), std::ios::trunc);
  for (const auto& [name, verdict] : kept) last << name << ' ' << verdict << '\n';

  int status = failed == 0 ? 0 : 1;
  if (!options.junit.empty() && !WriteJUnit(options.junit, options.library, results, &error)) {
    std::cerr << "cx_start: " << error << "\n";
    status = kCouldNotRun;
  }
  if (!options.trace.empty() && !WriteTrace(options.trace, results, &error)) {
    std::cerr << "cx_start: " << error << "\n";
    status = kCouldNotRun;
  }
  return status;
}

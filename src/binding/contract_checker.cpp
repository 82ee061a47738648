#include "binding/contract_checker.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>

#include "binding/window_port.h"
#include "platform/error_text.h"

namespace binding::contract {

namespace {

// RuleName indexes this table with the Rule's integer value, so the order here must be that of the
// enumeration.
constexpr const char* kRuleNames[kRuleCount] = {
    "plot-described",   "value-count",       "value-names",   "one-scale",   "point-index",
    "background-order", "background-thread", "stream-prefix", "valid-text",  "text-length",
    "callback-id",      "after-unload-now",  "after-release", "string-list", "vector-length",
    "plot-record",      "step-record"};

// How deep the calling thread is inside calls into the library.
thread_local int insideCalls = 0;

// The numbers plots and background runs are known by, unique among all checkers, so that what a
// thread noted of one checker's is never taken for another's.
std::atomic<unsigned long long> generations{0};
// The first number given out is 1, which leaves 0 free to mean "none" for a thread's plot, a
// background run and a quick view's key.
unsigned long long NewGeneration() { return generations.fetch_add(1) + 1; }

// What a value's name is matched against before its first match: no library's pointer, not even
// a null one.
const char kNoNameYet = 0;

const auto startTime = std::chrono::steady_clock::now();

// ---- JSON lines ------------------------------------------------------------------------------

// A string as JSON. Well-formed UTF-8 goes through as it is; control characters are escaped as
// \u00XX; a byte that is not part of well-formed UTF-8 is written as the lone surrogate \udcXX
// (XX its value), so that the line stays JSON and the library's bytes can be had back exactly
// (Python: json.loads, then .encode("utf-8", "surrogateescape")).
std::size_t Utf8SequenceLength(const unsigned char* text, std::size_t left);
void AppendJsonString(std::string& out, std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = bytes[i];
    char escaped[8];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (const std::size_t sequence = Utf8SequenceLength(bytes + i, text.size() - i)) {
      out.append(text.data() + i, sequence);
      i += sequence;
    } else {
      std::snprintf(escaped, sizeof escaped, "\\udc%02x", c);
      out += escaped;
      ++i;
    }
  }
  out += '"';
}

void AppendJsonNumber(std::string& out, double value) {
  // JSON has no notation for infinities or NaN, so they are written as strings and the line still
  // parses.
  if (!std::isfinite(value)) {
    out += std::isnan(value) ? "\"nan\"" : (value > 0 ? "\"inf\"" : "\"-inf\"");
    return;
  }
  char buffer[32];
  // to_chars gives the shortest digits that read back as the same double and ignores the locale,
  // so the decimal sign is a point everywhere.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, ec == std::errc() ? end : buffer);
}

void AppendField(std::string& line, const char* key) {
  line += ",\"";
  line += key;
  line += "\":";
}

void AppendBool(std::string& line, const char* key, bool value) {
  AppendField(line, key);
  line += value ? "true" : "false";
}

void AppendInt(std::string& line, const char* key, long long value) {
  AppendField(line, key);
  line += std::to_string(value);
}

// ---- Text ------------------------------------------------------------------------------------

// The length of a well-formed UTF-8 sequence at text, or 0 when it is not one.
std::size_t Utf8SequenceLength(const unsigned char* text, std::size_t left) {
  const unsigned char c = text[0];
  std::size_t length = 0;
  unsigned minimum = 0;
  unsigned codePoint = 0;
  if (c < 0x80) return 1;
  // The lead byte's high bits give the length and its low bits start the code point. For C3 A9 the
  // length is 2 and the start is 3; the loop then makes (3 << 6) | 0x29 = 0xE9.
  if ((c & 0xE0) == 0xC0) {
    length = 2, minimum = 0x80, codePoint = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    length = 3, minimum = 0x800, codePoint = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    length = 4, minimum = 0x10000, codePoint = c & 0x07;
  } else {
    return 0;
  }
  // Tested before the loop, so that a sequence cut off by the end of the text is refused without
  // reading past it.
  if (left < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((text[i] & 0xC0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (text[i] & 0x3F);
  }
  const bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
  // The minimum catches overlong forms: C0 80 decodes to 0, which is below 0x80 and so should have
  // been one byte. Surrogates and values above 0x10FFFF are not characters in UTF-8 either.
  if (codePoint < minimum || codePoint > 0x10FFFF || surrogate) return 0;
  return length;
}

// Whether the bytes are all printable ASCII, as nearly every text is: sixteen bytes at a time, the
// last sixteen overlapping the ones before, and a short text eight at a time, one word flagging a
// byte below 0x20 or one from 0x7F up. A text it turns down is looked at byte by byte (a tab,
// UTF-8 and the faults).
bool PrintableAscii(const char* text, std::size_t length) {
  if (length >= 16) {
    // Signed bytes: those from 0x80 up are below 0x20 too.
    using Bytes = std::int8_t __attribute__((vector_size(16)));
    auto unprintable = [text](std::size_t at) {
      Bytes bytes;
      std::memcpy(&bytes, text + at, sizeof bytes);
      // A comparison of vectors sets a lane to all ones where it holds, so the two halves ORed
      // together are non-zero as soon as one byte is unprintable.
      const Bytes flags = (bytes < 0x20) | (bytes == 0x7F);
      std::uint64_t halves[2];
      std::memcpy(halves, &flags, sizeof halves);
      return (halves[0] | halves[1]) != 0;
    };
    // The strict comparison leaves the last block to the return below. With 20 bytes the loop
    // looks at 0 to 15 and the return at 4 to 19; with 32 the two blocks do not overlap.
    for (std::size_t i = 0; i + 16 < length; i += 16) {
      if (unprintable(i)) return false;
    }
    return !unprintable(length - 16);
  }
  constexpr std::uint64_t kEveryByte = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text + i, sizeof word);
    // Taking 0x20 from a byte below it borrows and sets its high bit: 0x1F becomes 0xFF, while
    // 0x20 becomes 0. ~word leaves out bytes that had the high bit already. A borrow can wrongly
    // flag the next byte, but only when a lower byte was at fault, so the verdict stands.
    const std::uint64_t below = (word - kEveryByte * 0x20) & ~word & kHighBits;
    // Adding 1 turns 0x7F into 0x80, and word itself supplies the bytes from 0x80 up. A carry into
    // the next byte comes only from 0xFF, which is flagged anyway.
    const std::uint64_t fromDelete = ((word + kEveryByte) | word) & kHighBits;
    if ((below | fromDelete) != 0) return false;
  }
  for (; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c >= 0x7F) return false;
  }
  return true;
}

// Why the text is not valid text (empty when it is): UTF-8 without control characters, a tab
// aside.
std::string TextFault(const char* text, std::size_t length) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  for (std::size_t i = 0; i < length;) {
    if (bytes[i] < 0x20 && bytes[i] != '\t') {
      return "control character " + std::to_string(bytes[i]) + " at byte " + std::to_string(i);
    }
    if (bytes[i] == 0x7F) return "control character 127 at byte " + std::to_string(i);
    const std::size_t sequence = Utf8SequenceLength(bytes + i, length - i);
    if (sequence == 0) return "not UTF-8 at byte " + std::to_string(i);
    // Steps over the whole sequence, so continuation bytes are not judged as lead bytes; the byte
    // named in a fault is where its sequence starts.
    i += sequence;
  }
  return {};
}

// The first characters of a text, for a report.
std::string Quoted(const char* text) {
  constexpr std::size_t kShown = 40;
  // Looking one byte past the limit is enough to tell whether the text was cut: a length of 41
  // adds the dots, 40 does not.
  const std::size_t length = strnlen(text, kShown + 1);
  std::string quoted = "'";
  for (std::size_t i = 0; i < std::min(length, kShown); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    quoted += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
  }
  quoted += length > kShown ? "...'" : "'";
  return quoted;
}

}  // namespace

// ---- Observations ----------------------------------------------------------------------------

// A text the library handed over: its bytes up to one past the longest sane text, so that an
// over-long one is known without reading all of it.
struct ContractChecker::TextSeen {
  const char* pointer = nullptr;
  std::size_t length = 0;  // at most kMaxTextBytes + 1
  static TextSeen Of(const char* text) {
    return {text, text != nullptr ? strnlen(text, kMaxTextBytes + 1) : 0};
  }
  bool Present() const { return pointer != nullptr; }
  bool TooLong() const { return length > kMaxTextBytes; }
  // What is shown and logged of it: at most kMaxTextBytes.
  std::string_view View() const { return {pointer, std::min(length, kMaxTextBytes)}; }
};

struct ContractChecker::CallSeen {
  EntryPoint entry;
  const CallArgument& argument;
};
struct ContractChecker::ReturnSeen {
  EntryPoint entry;
  const CallResult& result;
  // A list result's names, up to one past the longest sane list.
  std::vector<TextSeen> names;
  bool listEnded = true;
};
struct ContractChecker::PrintSeen {
  int id;
  TextSeen line;
};
struct ContractChecker::StatusSeen {
  int id;
  TextSeen text;
};
struct ContractChecker::ExitSeen {
  int id, exitStatus;
  bool unloadNow, asNote;
};
struct ContractChecker::PlotSeen {
  int id;
  bool present;
  TextSeen label;
  int vectorCount;
  std::vector<TextSeen> names;  // as far as they could be read
  std::string fault;            // why the description is not readable; empty when it is
};
struct ContractChecker::PointSeen {
  struct Value {
    const char* name;
    double value;
    bool scale;
  };
  int id;
  bool present;
  int valueCount, pointIndex;
  std::vector<Value> values;  // all of them, or none when the point is not readable
  std::string fault;          // why the point is not readable; empty when it is
};
struct ContractChecker::BackgroundSeen {
  int id;
  bool notRunning;
};
struct ContractChecker::SourceSeen {
  const char* site;
  int id;
  double time;
  TextSeen source;
};
struct ContractChecker::SyncSeen {
  int id;
  double time;
  const double* step;
};
// A callback past a breach of the release rules: counted, its arguments not read.
struct ContractChecker::UnreadSeen {
  const char* site;
  int id;
};
struct ContractChecker::ReleaseSeen {};
struct ContractChecker::BreachSeen {
  Rule rule;
  const char* site;
  const std::string& detail;
};

// A plot as its description gave it. The names never change once it is published; the point due
// next, where its points mark the scale, and for each value the name last found to match, are kept
// by whichever thread sends the points (relaxed: two threads sending the points of one plot at
// once break a rule already).
struct ContractChecker::Plot {
  explicit Plot(std::string plotLabel, std::vector<std::string> vectorNames, bool isReadable)
      : label(std::move(plotLabel)),
        readable(isReadable),
        vectorCount(static_cast<int>(vectorNames.size())),
        names(std::move(vectorNames)),
        matched(std::make_unique<std::atomic<const char*>[]>(names.size())) {
    for (std::size_t i = 0; i < names.size(); ++i) matched[i].store(&kNoNameYet);
  }
  const std::string label;
  const bool readable;
  const int vectorCount;
  // Each at most kMaxTextBytes + 1 bytes: an over-long name is a breach of its own, and two names
  // that agree that far count as the same.
  const std::vector<std::string> names;
  // A point whose value i is named by this pointer is named as the plot's vector i.
  const std::unique_ptr<std::atomic<const char*>[]> matched;
  std::atomic<int> scaleAt{kScaleNotSeen};
  std::atomic<long long> nextPoint{0};
};

namespace {

// The plot the calling thread sent its last point of, under the number that plot was published
// with. Trivially destroyed, so that it is there while the thread's objects are destroyed.
struct ThreadView {
  // A thread starts with 0, which no published plot has, so its first look goes to the checker for
  // the plot.
  unsigned long long generation = 0;      // 0: no plot picked up
  ContractChecker::Plot* plot = nullptr;  // held by plotHold
  bool holdGone = false;                  // plotHold is destroyed: the thread is ending
};
thread_local ThreadView thisThread;

// Keeps the plot of thisThread, and of its quick view, alive.
struct PlotHold {
  std::shared_ptr<ContractChecker::Plot> plot;
  // The raw pointers into the plot are cleared here, before the member plot is destroyed after
  // this body and perhaps frees it. holdGone then tells later callbacks on this thread not to
  // store anything in the hold again.
  ~PlotHold() {
    quickView = QuickView{};
    thisThread = ThreadView{};
    thisThread.holdGone = true;
  }
};
thread_local PlotHold plotHold;

std::string Name(const char* name) { return name != nullptr ? Quoted(name) : "null"; }

}  // namespace

const char* RuleName(Rule rule) { return kRuleNames[static_cast<int>(rule)]; }

// Both numbers are fresh, so a view some thread took of an earlier checker matches neither.
ContractChecker::ContractChecker(Reporter report)
    : report_(std::move(report)), plotGeneration_(NewGeneration()), quietKey_(NewGeneration()) {}

ContractChecker::~ContractChecker() { CloseLog(); }

// ---- The log ---------------------------------------------------------------------------------

namespace {

void AppendText(std::string& out, const char* key, const ContractChecker::TextSeen& text) {
  AppendField(out, key);
  if (text.Present()) {
    AppendJsonString(out, text.View());
  } else {
    out += "null";
  }
}

}  // namespace

bool ContractChecker::OpenLog(const std::string& path, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) {
    if (error != nullptr) *error = platform::ErrorText(errno);
    return false;
  }
  std::lock_guard<std::mutex> lock(logMutex_);
  if (log_ != nullptr) std::fclose(log_);
  log_ = file;
  logPath_ = path;
  logFailure_.clear();
  longWay_.fetch_or(kLogging);
  Changed();
  return true;
}

bool ContractChecker::CloseLog(std::string* error) {
  std::string closeFailure;
  std::string failure;
  {
    std::lock_guard<std::mutex> lock(logMutex_);
    longWay_.fetch_and(~kLogging);
    Changed();
    if (log_ != nullptr && std::fclose(log_) != 0 && logFailure_.empty()) {
      logFailure_ = "cannot close the log " + logPath_ + ": " + platform::ErrorText(errno);
      closeFailure = logFailure_;
    }
    log_ = nullptr;
    failure = logFailure_;
  }
  if (!closeFailure.empty() && report_) report_("DError: " + closeFailure);
  if (error != nullptr) *error = failure;
  return failure.empty();
}

std::string ContractChecker::LogFailure() const {
  std::lock_guard<std::mutex> lock(logMutex_);
  return logFailure_;
}

// Completes a record with its head and writes it through: its time is taken under the log's lock,
// so the records stand in the file in the order in which they were made.
void ContractChecker::LogLine(std::string& body) {
  std::string failure;
  {
    std::lock_guard<std::mutex> lock(logMutex_);
    if (log_ == nullptr) return;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();
    std::string line = "{\"t\":";
    AppendJsonNumber(line, std::round(seconds * 1e6) / 1e6);
    line += ",\"thread\":";
    line += std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    line += body;
    line += "}\n";
    errno = 0;
    if (std::fwrite(line.data(), 1, line.size(), log_) == line.size() && std::fflush(log_) == 0) {
      return;
    }
    logFailure_ = "cannot write the log " + logPath_ + ": " +
                  (errno != 0 ? platform::ErrorText(errno) : "short write");
    failure = logFailure_;
    std::fclose(log_);
    log_ = nullptr;
    longWay_.fetch_and(~kLogging);
    Changed();
  }
  if (report_) report_("DError: " + failure);
}

namespace {

// ,"<kind>":"<site>"
std::string RecordHead(const char* kind, const char* site) {
  std::string line = ",\"";
  line += kind;
  line += "\":";
  AppendJsonString(line, site);
  return line;
}

}  // namespace

template <typename Seen>
void ContractChecker::Write(const Seen& seen) {
  std::string line;
  if constexpr (std::is_same_v<Seen, CallSeen>) {
    line = RecordHead("call", InfoOf(seen.entry).exportName);
    if (const auto* text = std::get_if<const char*>(&seen.argument)) {
      AppendText(line, "argument", TextSeen::Of(*text));
    } else if (const auto* lines = std::get_if<char**>(&seen.argument)) {
      AppendField(line, "lines");
      if (*lines == nullptr) {
        line += "null";
      } else {
        line += '[';
        for (char** entry = *lines; *entry != nullptr; ++entry) {
          if (entry != *lines) line += ',';
          AppendJsonString(line, TextSeen::Of(*entry).View());
        }
        line += ']';
      }
    } else if (const auto* ident = std::get_if<const int*>(&seen.argument)) {
      AppendField(line, "ident");
      line += *ident != nullptr ? std::to_string(**ident) : "null";
    } else if (const auto* time = std::get_if<double>(&seen.argument)) {
      AppendField(line, "time");
      AppendJsonNumber(line, *time);
    }
  } else if constexpr (std::is_same_v<Seen, ReturnSeen>) {
    line = RecordHead("returned", InfoOf(seen.entry).exportName);
    if (const auto* value = std::get_if<int>(&seen.result)) {
      AppendInt(line, "result", *value);
    } else if (const auto* text = std::get_if<const char*>(&seen.result)) {
      AppendText(line, "result", TextSeen::Of(*text));
    } else if (const auto* list = std::get_if<char**>(&seen.result)) {
      AppendField(line, "result");
      if (*list == nullptr) {
        line += "null";
      } else {
        line += '[';
        for (std::size_t i = 0; i < seen.names.size() && i < kMaxListEntries; ++i) {
          if (i != 0) line += ',';
          AppendJsonString(line, seen.names[i].View());
        }
        line += ']';
      }
    } else if (const auto* vector = std::get_if<const VectorData*>(&seen.result)) {
      AppendField(line, "result");
      line +=
          *vector != nullptr ? "{\"length\":" + std::to_string((*vector)->length) + "}" : "null";
    }
  } else if constexpr (std::is_same_v<Seen, PrintSeen>) {
    line = RecordHead("callback", "PrintCallback");
    AppendInt(line, "id", seen.id);
    AppendText(line, "line", seen.line);
  } else if constexpr (std::is_same_v<Seen, StatusSeen>) {
    line = RecordHead("callback", "StatusCallback");
    AppendInt(line, "id", seen.id);
    AppendText(line, "status", seen.text);
  } else if constexpr (std::is_same_v<Seen, ExitSeen>) {
    line = RecordHead("callback", "ExitCallback");
    AppendInt(line, "id", seen.id);
    AppendInt(line, "exitStatus", seen.exitStatus);
    AppendBool(line, "unloadNow", seen.unloadNow);
    AppendBool(line, "asNote", seen.asNote);
  } else if constexpr (std::is_same_v<Seen, PlotSeen>) {
    line = RecordHead("callback", "InitDataCallback");
    AppendInt(line, "id", seen.id);
    AppendText(line, "plotLabel", seen.label);
    AppendField(line, "vectorCount");
    line += seen.present ? std::to_string(seen.vectorCount) : "null";
    AppendField(line, "vectors");
    line += '[';
    for (std::size_t i = 0; i < seen.names.size(); ++i) {
      if (i != 0) line += ',';
      AppendJsonString(line, seen.names[i].View());
    }
    line += ']';
  } else if constexpr (std::is_same_v<Seen, PointSeen>) {
    line = RecordHead("callback", "DataCallback");
    AppendInt(line, "id", seen.id);
    AppendInt(line, "valueCount", seen.valueCount);
    AppendField(line, "pointIndex");
    line += seen.present ? std::to_string(seen.pointIndex) : "null";
    AppendField(line, "values");
    line += '[';
    for (std::size_t i = 0; i < seen.values.size(); ++i) {
      const PointSeen::Value& value = seen.values[i];
      line += i != 0 ? ",[" : "[";
      const TextSeen name = TextSeen::Of(value.name);
      if (name.Present()) {
        AppendJsonString(line, name.View());
      } else {
        line += "null";
      }
      line += ',';
      AppendJsonNumber(line, value.value);
      line += value.scale ? ",true]" : ",false]";
    }
    line += ']';
  } else if constexpr (std::is_same_v<Seen, BackgroundSeen>) {
    line = RecordHead("callback", "BackgroundStateCallback");
    AppendInt(line, "id", seen.id);
    AppendBool(line, "notRunning", seen.notRunning);
  } else if constexpr (std::is_same_v<Seen, SourceSeen>) {
    line = RecordHead("callback", seen.site);
    AppendInt(line, "id", seen.id);
    AppendField(line, "time");
    AppendJsonNumber(line, seen.time);
    AppendText(line, "source", seen.source);
  } else if constexpr (std::is_same_v<Seen, SyncSeen>) {
    line = RecordHead("callback", "SyncCallback");
    AppendInt(line, "id", seen.id);
    AppendField(line, "time");
    AppendJsonNumber(line, seen.time);
    AppendField(line, "step");
    if (seen.step != nullptr) {
      AppendJsonNumber(line, *seen.step);
    } else {
      line += "null";
    }
  } else if constexpr (std::is_same_v<Seen, UnreadSeen>) {
    line = RecordHead("callback", seen.site);
    AppendInt(line, "id", seen.id);
    AppendBool(line, "read", false);
  } else if constexpr (std::is_same_v<Seen, ReleaseSeen>) {
    line = RecordHead("released", "library");
  } else if constexpr (std::is_same_v<Seen, BreachSeen>) {
    line = RecordHead("breach", RuleName(seen.rule));
    AppendField(line, "in");
    AppendJsonString(line, seen.site);
    AppendField(line, "detail");
    AppendJsonString(line, seen.detail);
  }
  LogLine(line);
}

template <typename Seen>
void ContractChecker::Observe(const Seen& seen) {
  if (Logging()) Write(seen);
  Judge(seen);
}

// ---- The rules -------------------------------------------------------------------------------

void ContractChecker::Report(Rule rule, const char* site, const std::string& detail) {
  const int index = static_cast<int>(rule);
  if (Logging()) Write(BreachSeen{rule, site, detail});
  if (counts_[index].fetch_add(1) != 0) return;
  const std::string where = std::string(site) + ": " + detail;
  {
    std::lock_guard<std::mutex> lock(firstMutex_);
    first_[index] = where;
  }
  if (report_) report_("DWarning: contract " + std::string(RuleName(rule)) + " broken by " + where);
}

bool ContractChecker::Readable(const char* site, int id) {
  const unsigned longWay = longWay_.load(std::memory_order_relaxed);
  if ((longWay & (kReleased | kUnloadNowAsked)) == 0) return true;
  Observe(UnreadSeen{site, id});
  return false;
}

void ContractChecker::Judge(const UnreadSeen& seen) {
  if ((longWay_.load(std::memory_order_relaxed) & kReleased) != 0) {
    Report(Rule::AfterRelease, seen.site, "called after the library was released");
  } else {
    Report(Rule::AfterUnloadNow, seen.site,
           "called after the library asked to be unloaded at once");
  }
}

void ContractChecker::CheckCaller(const char* site, int id) {
  const int expected = expectedId_.load(std::memory_order_relaxed);
  // While Corvex_Init_Sync runs, two ids are in force. The attachment starts with 0; with an ident
  // of 5, callbacks during the call may carry 0 or 5, and once it has returned only 5.
  if (id != expected && !(insideInitSync_.load() && id == syncId_.load())) {
    Report(Rule::CallbackId, site,
           "id " + std::to_string(id) + " where " + std::to_string(expected) + " was handed over");
  }
  // A callback made on a thread inside one of our calls belongs to that call, even while a
  // background run is on.
  if (insideCalls != 0) return;
  // A callback from a thread that is not inside one of our calls belongs to the background run.
  // The run's first callback claims the run for its thread; the rest only read who has it.
  const unsigned long long run = backgroundRun_.load();
  if (run == 0) return;
  const std::thread::id self = std::this_thread::get_id();
  std::thread::id owner = backgroundThread_.load(std::memory_order_relaxed);
  // When another thread claims the run first, the exchange fails and puts that thread's id into
  // owner, so the comparison below is made against the real holder.
  if (owner == std::thread::id{} && backgroundThread_.compare_exchange_strong(owner, self)) {
    owner = self;
  }
  if (owner != self) {
    Report(Rule::BackgroundThread, site, "a second thread calls back during the background run");
  }
}

void ContractChecker::NoteQuietCaller(int id) {
  QuickView& quick = quickView;
  quick.key = 0;
  // The key is read before what it stands for: a change made meanwhile has moved it on already.
  const unsigned long long key = quietKey_.load(std::memory_order_acquire);
  if (thisThread.holdGone || longWay_.load() != 0 || insideInitSync_.load() ||
      id != expectedId_.load()) {
    return;
  }
  if (insideCalls == 0 && backgroundRun_.load() != 0 &&
      backgroundThread_.load() != std::this_thread::get_id()) {
    return;
  }
  std::shared_ptr<Plot> keep;
  Plot* plot = CurrentPlot(keep);
  quick.id = id;
  if (plot != nullptr && plot->readable) {
    quick.vectorCount = plot->vectorCount;
    quick.matchedNames = plot->matched.get();
    quick.scaleAt = &plot->scaleAt;
    quick.nextPoint = &plot->nextPoint;
  } else {
    quick = QuickView{.id = id};
  }
  quick.key = key;
}

// Gives quietKey_ a number never used before, so keys noted earlier no longer equal it. Call it
// after the state has been changed: a thread that reads the new key must find the new state too.
void ContractChecker::Changed() { quietKey_.store(NewGeneration(), std::memory_order_release); }

void ContractChecker::CheckText(const char* site, const char* what, const TextSeen& text) {
  if (!text.Present()) {
    Report(Rule::ValidText, site, std::string(what) + " is a null pointer");
    return;
  }
  if (text.TooLong()) {
    Report(Rule::TextLength, site,
           std::string(what) + " longer than " + std::to_string(kMaxTextBytes) + " bytes");
  }
  const std::string_view checked = text.View();
  if (PrintableAscii(checked.data(), checked.size())) return;
  const std::string fault = TextFault(checked.data(), checked.size());
  if (!fault.empty()) Report(Rule::ValidText, site, std::string(what) + ": " + fault);
}

// ---- Callbacks -------------------------------------------------------------------------------

inline bool ContractChecker::SoundLine(const char* line) const {
  if (line == nullptr) return false;
  const std::size_t length = strnlen(line, kMaxTextBytes + 1);
  // Seven is the length of "stdout " with its blank; the comparisons below read that many bytes.
  if (length < 7 || length > kMaxTextBytes) return false;
  if (std::memcmp(line, "stdout ", 7) != 0 && std::memcmp(line, "stderr ", 7) != 0) return false;
  return PrintableAscii(line, length);
}

void ContractChecker::Print(const char* line, int id) {
  // Both conditions are needed: the first vouches for the caller and the state, the second for
  // this line. Everything else is sorted out by CheckPrint.
  if (QuietCaller(id) && SoundLine(line)) [[likely]]
    return;
  CheckPrint(line, id);
}

void ContractChecker::CheckPrint(const char* line, int id) {
  if (!Readable("PrintCallback", id)) return;
  Observe(PrintSeen{id, TextSeen::Of(line)});
}

void ContractChecker::Judge(const PrintSeen& seen) {
  constexpr const char* site = "PrintCallback";
  CheckCaller(site, seen.id);
  CheckText(site, "the line", seen.line);
  const std::string_view line = seen.line.View();
  if (seen.line.Present() && !line.starts_with("stdout ") && !line.starts_with("stderr ")) {
    Report(Rule::StreamPrefix, site,
           Quoted(seen.line.pointer) + " begins with neither 'stdout ' nor 'stderr '");
  }
  NoteQuietCaller(seen.id);
}

void ContractChecker::Status(const char* text, int id) {
  if (!Readable("StatusCallback", id)) return;
  Observe(StatusSeen{id, TextSeen::Of(text)});
}

void ContractChecker::Judge(const StatusSeen& seen) {
  CheckCaller("StatusCallback", seen.id);
  CheckText("StatusCallback", "the status text", seen.text);
}

void ContractChecker::Exit(int exitStatus, bool unloadNow, bool asNote, int id) {
  if (!Readable("ExitCallback", id)) return;
  Observe(ExitSeen{id, exitStatus, unloadNow, asNote});
}

void ContractChecker::Judge(const ExitSeen& seen) {
  CheckCaller("ExitCallback", seen.id);
  if (seen.unloadNow) {
    longWay_.fetch_or(kUnloadNowAsked);
    Changed();
  }
}

void ContractChecker::InitData(const PlotDescription* plot, int id) {
  if (!Readable("InitDataCallback", id)) return;
  // What can be read of the description; the rest is a fault.
  PlotSeen seen{id, plot != nullptr, {}, 0, {}, {}};
  if (plot == nullptr) {
    seen.fault = "the plot description is a null pointer";
  } else {
    seen.label = TextSeen::Of(plot->plotLabel);
    seen.vectorCount = plot->vectorCount;
    const int count = plot->vectorCount;
    if (count < 0 || count > kMaxListEntries) {
      seen.fault = "vectorCount " + std::to_string(count);
    } else if (count > 0 && plot->vectors == nullptr) {
      seen.fault = "vectorCount " + std::to_string(count) + " with a null vector array";
    } else {
      for (int i = 0; i < count && seen.fault.empty(); ++i) {
        const VectorDescription* vector = plot->vectors[i];
        if (vector == nullptr || vector->name == nullptr) {
          seen.fault =
              "vector " + std::to_string(i) + (vector == nullptr ? " is null" : " has no name");
        } else {
          seen.names.push_back(TextSeen::Of(vector->name));
        }
      }
    }
  }
  Observe(seen);
}

void ContractChecker::Judge(const PlotSeen& seen) {
  constexpr const char* site = "InitDataCallback";
  CheckCaller(site, seen.id);
  if (!seen.fault.empty()) Report(Rule::PlotRecord, site, seen.fault);
  std::vector<std::string> names;
  names.reserve(seen.names.size());
  for (const TextSeen& name : seen.names) {
    CheckText(site, "a vector's name", name);
    names.emplace_back(name.pointer, name.length);
  }
  Publish(
      std::make_shared<Plot>(std::string(seen.label.View()), std::move(names), seen.fault.empty()));
}

void ContractChecker::Publish(std::shared_ptr<Plot> plot) {
  std::lock_guard<std::mutex> lock(plotMutex_);
  plot_.swap(plot);  // the plot before goes once the lock is given back
  // Stored after the plot is in place. A thread that sees the new number then waits for the lock
  // and finds the new plot, not the old one.
  plotGeneration_.store(NewGeneration(), std::memory_order_release);
  Changed();
}

// Gives the plot in force, or null when none has been described. As long as the generation is
// unchanged a thread uses its own view without a lock. keep must outlive the use of the result,
// because for an ending thread it is the only owner.
ContractChecker::Plot* ContractChecker::CurrentPlot(std::shared_ptr<Plot>& keep) {
  ThreadView& view = thisThread;
  if (view.generation == plotGeneration_.load(std::memory_order_acquire)) return view.plot;
  std::lock_guard<std::mutex> lock(plotMutex_);
  keep = plot_;
  // An ending thread keeps the plot for this point alone.
  if (!view.holdGone) {
    plotHold.plot = keep;
    // Relaxed is enough, since Publish changes the number under the same lock; number and plot
    // therefore belong together.
    view.generation = plotGeneration_.load(std::memory_order_relaxed);
    view.plot = keep.get();
  }
  return keep.get();
}

void ContractChecker::CheckData(const StepValues* step, int valueCount, int id) {
  if (!Readable("DataCallback", id)) return;
  PointSeen seen{id, step != nullptr, valueCount, 0, {}, {}};
  if (step == nullptr) {
    seen.fault = "the point is a null pointer";
  } else if (seen.pointIndex = step->pointIndex; valueCount < 0 || valueCount > kMaxListEntries) {
    seen.fault = "value count " + std::to_string(valueCount);
  } else if (valueCount > 0 && step->values == nullptr) {
    seen.fault = "value count " + std::to_string(valueCount) + " with a null value array";
  } else {
    seen.values.reserve(static_cast<std::size_t>(valueCount));
    for (int i = 0; i < valueCount; ++i) {
      const VectorValue* value = step->values[i];
      if (value == nullptr) {
        seen.fault = "value " + std::to_string(i) + " is null";
        seen.values.clear();
        break;
      }
      seen.values.push_back({value->name, value->value, MarkedAsScale(*value)});
    }
  }
  Observe(seen);
}

void ContractChecker::Judge(const PointSeen& seen) {
  constexpr const char* site = "DataCallback";
  CheckCaller(site, seen.id);
  if (!seen.fault.empty()) {
    Report(Rule::StepRecord, site, seen.fault);
    return;
  }
  int scales = 0;
  for (const PointSeen::Value& value : seen.values) scales += value.scale ? 1 : 0;
  if (scales > 1) {
    Report(Rule::OneScale, site,
           "point " + std::to_string(seen.pointIndex) + " marks " + std::to_string(scales) +
               " values as the scale");
  }
  CheckPointAgainstPlot(seen);
  NoteQuietCaller(seen.id);
}

void ContractChecker::CheckPointAgainstPlot(const PointSeen& seen) {
  constexpr const char* site = "DataCallback";
  std::shared_ptr<Plot> keep;
  Plot* plot = CurrentPlot(keep);
  if (plot == nullptr) {
    Report(Rule::PlotDescribed, site,
           "point " + std::to_string(seen.pointIndex) + " before any plot description");
    return;
  }
  // The points of a plot whose description could not be read are not held against it.
  if (!plot->readable) return;
  const int vectorCount = static_cast<int>(plot->names.size());
  if (seen.valueCount != vectorCount) {
    Report(Rule::ValueCount, site,
           std::to_string(seen.valueCount) + " values where the plot has " +
               std::to_string(vectorCount) + " vectors");
  }
  // A library hands the same names point after point: a name is compared as text only when its
  // pointer is not the one that matched last.
  for (int i = 0; i < std::min(seen.valueCount, vectorCount); ++i) {
    const char* name = seen.values[i].name;
    std::atomic<const char*>& matched = plot->matched[i];
    if (name == matched.load(std::memory_order_relaxed)) [[likely]]
      continue;
    const TextSeen text = TextSeen::Of(name);
    if (text.Present() && std::string_view(text.pointer, text.length) == plot->names[i]) {
      matched.store(name, std::memory_order_relaxed);
      continue;
    }
    if (text.Present()) CheckText(site, "a value's name", text);
    Report(Rule::ValueNames, site,
           "value " + std::to_string(i) + " is named " + Name(name) + " where the plot has " +
               Quoted(plot->names[i].c_str()));
    break;
  }
  // The scale: at most one value, and the same one on every point of the plot (none on all of
  // them is a plot without a scale vector).
  int scaleAt = -1;
  for (std::size_t i = 0; i < seen.values.size(); ++i) {
    if (seen.values[i].scale && scaleAt < 0) scaleAt = static_cast<int>(i);
  }
  const int expected = plot->scaleAt.load(std::memory_order_relaxed);
  if (expected == kScaleNotSeen) {
    plot->scaleAt.store(scaleAt, std::memory_order_relaxed);
  } else if (scaleAt != expected) {
    auto which = [](int at) {
      return at < 0 ? std::string("none") : "value " + std::to_string(at);
    };
    Report(Rule::OneScale, site,
           "point " + std::to_string(seen.pointIndex) + " marks " + which(scaleAt) +
               " as the scale where the plot's first point marked " + which(expected));
  }
  const long long due = plot->nextPoint.load(std::memory_order_relaxed);
  if (seen.pointIndex != due) {
    Report(Rule::PointIndex, site,
           "pointIndex " + std::to_string(seen.pointIndex) + " where " + std::to_string(due) +
               " was due");
  }
  plot->nextPoint.store(static_cast<long long>(seen.pointIndex) + 1, std::memory_order_relaxed);
}

void ContractChecker::BackgroundState(bool notRunning, int id) {
  if (!Readable("BackgroundStateCallback", id)) return;
  Observe(BackgroundSeen{id, notRunning});
}

void ContractChecker::Judge(const BackgroundSeen& seen) {
  constexpr const char* site = "BackgroundStateCallback";
  if (seen.notRunning) {
    // The run's last callback is the run's: its thread is checked before the run ends.
    CheckCaller(site, seen.id);
    if (backgroundRun_.exchange(0) == 0) {
      Report(Rule::BackgroundOrder, site, "'not running' while no background run was on");
    }
    backgroundThread_.store(std::thread::id{});
    Changed();
    return;
  }
  if (backgroundRun_.load() != 0) {
    CheckCaller(site, seen.id);
    Report(Rule::BackgroundOrder, site, "'running' while a background run was already on");
    return;
  }
  backgroundThread_.store(std::thread::id{});
  backgroundRun_.store(NewGeneration());
  Changed();
  CheckCaller(site, seen.id);
}

void ContractChecker::Source(const char* callback, double time, const char* source, int id) {
  if (!Readable(callback, id)) return;
  Observe(SourceSeen{callback, id, time, TextSeen::Of(source)});
}

void ContractChecker::Judge(const SourceSeen& seen) { CheckCaller(seen.site, seen.id); }

void ContractChecker::Sync(double time, const double* step, int id) {
  if (!Readable("SyncCallback", id)) return;
  Observe(SyncSeen{id, time, step});
}

void ContractChecker::Judge(const SyncSeen& seen) { CheckCaller("SyncCallback", seen.id); }

// ---- Calls into the library ------------------------------------------------------------------

void ContractChecker::StartAttachment() {
  expectedId_.store(0);
  insideInitSync_.store(false);
  // Drops the released and unload bits, without which the new library's callbacks would be
  // refused, and keeps the logging bit because the log outlives an attachment.
  longWay_.fetch_and(kLogging);
  backgroundRun_.store(0);
  backgroundThread_.store(std::thread::id{});
  Publish(nullptr);  // moves the key on
}

void ContractChecker::CallBegins(EntryPoint entry, const CallArgument& argument) {
  ++insideCalls;
  quickView.key = 0;  // the thread's callbacks are now the call's
  Observe(CallSeen{entry, argument});
}

void ContractChecker::Judge(const CallSeen& seen) {
  if (seen.entry == EntryPoint::Corvex_Init) StartAttachment();
  if (seen.entry == EntryPoint::Corvex_Init_Sync) {
    const int* ident = std::holds_alternative<const int*>(seen.argument)
                           ? std::get<const int*>(seen.argument)
                           : nullptr;
    syncId_.store(ident != nullptr ? *ident : 0);
    insideInitSync_.store(true);
    Changed();
  }
}

void ContractChecker::CallEnds(EntryPoint entry, const CallResult& result) {
  --insideCalls;
  quickView.key = 0;
  ReturnSeen seen{entry, result, {}, true};
  if (const auto* list = std::get_if<char**>(&result); list != nullptr && *list != nullptr) {
    for (int i = 0; (*list)[i] != nullptr; ++i) {
      if (i == kMaxListEntries) {
        seen.listEnded = false;
        break;
      }
      seen.names.push_back(TextSeen::Of((*list)[i]));
    }
  }
  Observe(seen);
}

void ContractChecker::Judge(const ReturnSeen& seen) {
  const char* entryPoint = InfoOf(seen.entry).exportName;
  if (seen.entry == EntryPoint::Corvex_Init_Sync) {
    expectedId_.store(syncId_.load());
    insideInitSync_.store(false);
    Changed();
  }
  if (const auto* text = std::get_if<const char*>(&seen.result); text != nullptr && *text) {
    CheckText(entryPoint, "the name returned", TextSeen::Of(*text));
  }
  for (const TextSeen& name : seen.names) CheckText(entryPoint, "a name of the list", name);
  if (!seen.listEnded) {
    Report(Rule::StringList, entryPoint,
           "no null entry within " + std::to_string(kMaxListEntries) + " entries");
  }
  if (const auto* vector = std::get_if<const VectorData*>(&seen.result);
      vector != nullptr && *vector != nullptr && (*vector)->length < 0) {
    Report(Rule::VectorLength, entryPoint, "length " + std::to_string((*vector)->length));
  }
}

void ContractChecker::Released() { Observe(ReleaseSeen{}); }

void ContractChecker::Judge(const ReleaseSeen&) {
  longWay_.fetch_or(kReleased);
  Changed();
}

// ---- What was broken -------------------------------------------------------------------------

std::vector<ContractChecker::Tally> ContractChecker::Tallies() const {
  std::vector<Tally> tallies;
  std::lock_guard<std::mutex> lock(firstMutex_);
  // The list comes out in the order of the rules, not in that of the breaches, and leaves out
  // rules that were kept.
  for (int i = 0; i < kRuleCount; ++i) {
    const int count = counts_[i].load();
    if (count != 0) tallies.push_back({static_cast<Rule>(i), count, first_[i]});
  }
  return tallies;
}

int ContractChecker::BreachCount() const {
  int total = 0;
  for (const std::atomic<int>& count : counts_) total += count.load();
  return total;
}

std::string ContractChecker::Summary() const {
  const std::vector<Tally> tallies = Tallies();
  // The wording is settled by the tallies: one rule broken three times gives "1 rule broken, 3
  // breaches in all" and then a line for the rule.
  if (tallies.empty()) return "contract: no rule broken\n";
  const int breaches = BreachCount();
  std::string summary = "contract: " + std::to_string(tallies.size()) +
                        (tallies.size() == 1 ? " rule" : " rules") + " broken, " +
                        std::to_string(breaches) + (breaches == 1 ? " breach" : " breaches") +
                        " in all\n";
  for (const Tally& tally : tallies) {
    summary += "  " + std::string(RuleName(tally.rule)) + ": " + std::to_string(tally.count) +
               (tally.count == 1 ? " time" : " times") + ", first by " + tally.first + "\n";
  }
  return summary;
}

std::optional<ContractChecker::Delivered> ContractChecker::DeliveredPoints() {
  std::lock_guard<std::mutex> lock(plotMutex_);
  if (plot_ == nullptr || !plot_->readable) return std::nullopt;
  return Delivered{plot_->label, plot_->nextPoint.load(std::memory_order_relaxed)};
}

void ContractChecker::ResetForTest() {
  // Done before the lock is taken. An open log stays open and in use, since StartAttachment keeps
  // its bit.
  StartAttachment();
  std::lock_guard<std::mutex> lock(firstMutex_);
  for (std::atomic<int>& count : counts_) count.store(0);
  for (std::string& first : first_) first.clear();
}

// ---- The program's checker -------------------------------------------------------------------

std::atomic<ContractChecker*> checking{nullptr};

ContractChecker& Program() {
  // Created on first use and never deleted, so a library thread still running while the program
  // ends finds the checker in place. Its reports go to the standard-error pane.
  static ContractChecker* const checker =
      new ContractChecker([](const std::string& line) { AppendLine(false, line); });
  return *checker;
}

// Program() builds the checker before its address is stored, and the release order lets a thread
// that acquires the pointer see it complete.
void Enable() { checking.store(&Program(), std::memory_order_release); }

// Takes only the pointer away: the checker lives on with its counts and its log, and Enable brings
// the same one back.
void Disable() { checking.store(nullptr, std::memory_order_release); }

std::atomic<CallListener*> callListener{nullptr};

void SetCallListener(CallListener* listener) {
  callListener.store(listener, std::memory_order_release);
}

}  // namespace binding::contract

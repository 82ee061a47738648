/*
 * Checks what the simulator library hands over in callbacks and results against a fixed set of
 * rules, counting breaches and optionally logging traffic as JSON lines. A callback first passes
 * Readable, which refuses it before its pointers are touched once the library is released or has
 * asked to go; then it is logged, its id and thread are checked, and its data is examined. Report
 * counts each breach but announces a rule only the first time. After a full check a thread may
 * note a quick view under quietKey_, and Changed makes such views stale whenever the state behind
 * them moves. CallBegins and CallEnds must pair on the same thread.
 */
#include "binding/contract_checker.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>

#include "binding/window_port.h"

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

// A string as JSON. Bytes that are not UTF-8 are written as the code points of their values, so
// that the line stays valid JSON and shows what the library handed over.
void AppendJsonString(std::string& out, const char* text, std::size_t length) {
  out += '"';
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x80) {
      // Printable ASCII only goes through as it is; the rest is escaped one byte at a time.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

void AppendJsonText(std::string& out, const char* text) {
  if (text == nullptr) {
    out += "null";
    return;
  }
  // The scan is bounded, so a text the library forgot to terminate is cut at kMaxTextBytes instead
  // of being read on without end.
  const std::size_t length = strnlen(text, kMaxTextBytes);
  AppendJsonString(out, text, length);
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

// {"t":<seconds since start>,"thread":<id>,<key>:"<site>" ... and the caller closes it with '}'.
std::string JsonHead(const char* key, const char* site) {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();
  std::string line = "{\"t\":";
  // Rounded to whole microseconds, which keeps the time stamps short.
  AppendJsonNumber(line, std::round(seconds * 1e6) / 1e6);
  line += ",\"thread\":";
  line += std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
  line += ",\"";
  line += key;
  line += "\":";
  AppendJsonText(line, site);
  return line;
}

void AppendField(std::string& line, const char* key) {
  line += ",\"";
  line += key;
  line += "\":";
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

std::string Name(const char* name) { return name != nullptr ? Quoted(name) : "null"; }

}  // namespace

// A plot as its description gave it. The names never change once it is published; the point due
// next, and for each value the name last found to match, are kept by whichever thread sends the
// points (relaxed: two threads sending the points of one plot at once break a rule already).
struct ContractChecker::Plot {
  // Members are initialised in the order they are declared: vectorCount reads vectorNames before
  // names moves it away, and matched takes its size from names afterwards. Moving the fields about
  // would break this.
  explicit Plot(std::vector<std::string> vectorNames, bool isReadable)
      : readable(isReadable),
        vectorCount(static_cast<int>(vectorNames.size())),
        names(std::move(vectorNames)),
        matched(std::make_unique<std::atomic<const char*>[]>(names.size())) {
    // The marker's address equals no pointer a library passes, so each value's first name is
    // compared as text.
    for (std::size_t i = 0; i < names.size(); ++i) matched[i].store(&kNoNameYet);
  }
  const bool readable;
  const int vectorCount;
  const std::vector<std::string> names;
  // A point whose value i is named by this pointer is named as the plot's vector i.
  const std::unique_ptr<std::atomic<const char*>[]> matched;
  // The pointIndex the next point must carry; a new plot starts at 0.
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

}  // namespace

const char* RuleName(Rule rule) { return kRuleNames[static_cast<int>(rule)]; }

// Both numbers are fresh, so a view some thread took of an earlier checker matches neither.
ContractChecker::ContractChecker(Reporter report)
    : report_(std::move(report)), plotGeneration_(NewGeneration()), quietKey_(NewGeneration()) {}

ContractChecker::~ContractChecker() { CloseLog(); }

bool ContractChecker::OpenLog(const std::string& path, std::string* error) {
  // The file is opened before the lock is taken and before the old log is touched: when it fails,
  // the current log goes on as before. An existing file is emptied.
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) {
    if (error != nullptr) *error = std::strerror(errno);
    return false;
  }
  std::lock_guard<std::mutex> lock(logMutex_);
  if (log_ != nullptr) std::fclose(log_);
  log_ = file;
  // While this bit is set no thread can note a quick view, and Changed retires those already
  // noted; otherwise sound callbacks would go past the log.
  longWay_.fetch_or(kLogging);
  Changed();
  return true;
}

void ContractChecker::CloseLog() {
  std::lock_guard<std::mutex> lock(logMutex_);
  longWay_.fetch_and(~kLogging);
  Changed();
  if (log_ != nullptr) std::fclose(log_);
  log_ = nullptr;
}

void ContractChecker::Log(const std::string& line) {
  std::lock_guard<std::mutex> lock(logMutex_);
  // Callers ask Logging() without the lock, so the log may have been closed since then.
  if (log_ == nullptr) return;
  std::fwrite(line.data(), 1, line.size(), log_);
  // Written under the same lock as the text, so lines from different threads do not run into each
  // other.
  std::fputc('\n', log_);
}

// Logs and counts a breach, and keeps and announces only the first of its rule. A rule broken at
// every point of a long run thus gives one line in the window, while the log and the count have
// them all.
void ContractChecker::Report(Rule rule, const char* site, const std::string& detail) {
  const int index = static_cast<int>(rule);
  const std::string where = std::string(site) + ": " + detail;
  if (Logging()) {
    std::string line = JsonHead("breach", RuleName(rule));
    AppendField(line, "in");
    AppendJsonText(line, site);
    AppendField(line, "detail");
    AppendJsonText(line, detail.c_str());
    line += '}';
    // Log takes logMutex_ itself and the mutex is not recursive, so this call has to be over
    // before the lock below.
    Log(line);
    // A breach is what the log is kept for: it must be on disk should the library crash next.
    std::lock_guard<std::mutex> lock(logMutex_);
    if (log_ != nullptr) std::fflush(log_);
  }
  // fetch_add gives the count before this breach, so exactly one thread sees 0 and goes on, even
  // when several break the rule at once.
  if (counts_[index].fetch_add(1) != 0) return;
  {
    std::lock_guard<std::mutex> lock(firstMutex_);
    first_[index] = where;
  }
  // Called with no lock held, so the reporter may take its time or come back into the checker.
  if (report_) report_("DWarning: contract " + std::string(RuleName(rule)) + " broken by " + where);
}

// The gate a checked callback passes before its arguments are read. After a release or an
// immediate unload request the pointers may lead nowhere, so only the id is logged and false tells
// the caller to stop.
bool ContractChecker::Readable(const char* site, int id) {
  const unsigned longWay = longWay_.load(std::memory_order_relaxed);
  if ((longWay & (kReleased | kUnloadNowAsked)) == 0) return true;
  const bool released = (longWay & kReleased) != 0;
  if (Logging())
    Log(JsonHead("callback", site) + ",\"id\":" + std::to_string(id) + ",\"read\":false}");
  // Both bits may be set, since a release usually follows the request; the release is then the
  // rule reported.
  if (released) {
    Report(Rule::AfterRelease, site, "called after the library was released");
  } else {
    Report(Rule::AfterUnloadNow, site, "called after the library asked to be unloaded at once");
  }
  return false;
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

// Notes that this thread's next callbacks with this id need only the quick checks. It runs after a
// full check and repeats the conditions of that check, because they may have changed since or may
// have been breached.
void ContractChecker::NoteQuietCaller(int id) {
  QuickView& quick = quickView;
  // Cleared first, so that each early return leaves the thread on the long way.
  quick.key = 0;
  // The key is read before what it stands for: a change made meanwhile has moved it on already.
  const unsigned long long key = quietKey_.load(std::memory_order_acquire);
  // An ending thread is refused because the view holds raw pointers into the plot, and it has no
  // hold left to keep the plot alive.
  if (thisThread.holdGone || longWay_.load() != 0 || insideInitSync_.load() ||
      id != expectedId_.load()) {
    return;
  }
  if (insideCalls == 0 && backgroundRun_.load() != 0 &&
      backgroundThread_.load() != std::this_thread::get_id()) {
    return;
  }
  std::shared_ptr<Plot> keep;
  // For a thread that is not ending, this also stores the plot in its plotHold, which is what
  // keeps the pointers below valid after keep is gone.
  Plot* plot = CurrentPlot(keep);
  quick.id = id;
  if (plot != nullptr && plot->readable) {
    quick.vectorCount = plot->vectorCount;
    quick.matchedNames = plot->matched.get();
    quick.nextPoint = &plot->nextPoint;
  } else {
    // Without a readable plot only the id is noted and the other fields return to their defaults,
    // so no pointer to an earlier plot stays behind.
    quick = QuickView{.id = id};
  }
  quick.key = key;
}

// Gives quietKey_ a number never used before, so keys noted earlier no longer equal it. Call it
// after the state has been changed: a thread that reads the new key must find the new state too.
void ContractChecker::Changed() { quietKey_.store(NewGeneration(), std::memory_order_release); }

void ContractChecker::CheckText(const char* site, const char* what, const char* text) {
  if (text == nullptr) {
    Report(Rule::ValidText, site, std::string(what) + " is a null pointer");
    return;
  }
  // The one extra byte separates a text of exactly kMaxTextBytes, which is allowed, from a longer
  // one.
  const std::size_t length = strnlen(text, kMaxTextBytes + 1);
  if (length > kMaxTextBytes) {
    Report(Rule::TextLength, site,
           std::string(what) + " longer than " + std::to_string(kMaxTextBytes) + " bytes");
  }
  const std::size_t checked = std::min(length, kMaxTextBytes);
  // Settles the usual case cheaply. A text turned down here may still be valid, such as one with a
  // tab, so TextFault has the last word.
  if (PrintableAscii(text, checked)) return;
  const std::string fault = TextFault(text, checked);
  if (!fault.empty()) Report(Rule::ValidText, site, std::string(what) + ": " + fault);
}

// True only for a line in which CheckPrint would find no fault. False is not a breach: a line with
// a tab or UTF-8 text merely takes the long way.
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
  constexpr const char* site = "PrintCallback";
  if (!Readable(site, id)) return;
  if (Logging()) {
    std::string json = JsonHead("callback", site);
    json += ",\"id\":" + std::to_string(id);
    AppendField(json, "line");
    AppendJsonText(json, line);
    Log(json + '}');
  }
  CheckCaller(site, id);
  CheckText(site, "the line", line);
  // strncmp stops at the terminator, so a line shorter than the prefix is compared without reading
  // past its end.
  if (line != nullptr && std::strncmp(line, "stdout ", 7) != 0 &&
      std::strncmp(line, "stderr ", 7) != 0) {
    Report(Rule::StreamPrefix, site, Quoted(line) + " begins with neither 'stdout ' nor 'stderr '");
  }
  // Comes last, so that the thread's next sound line can return early in Print.
  NoteQuietCaller(id);
}

void ContractChecker::Status(const char* text, int id) {
  constexpr const char* site = "StatusCallback";
  if (!Readable(site, id)) return;
  if (Logging()) {
    std::string json = JsonHead("callback", site);
    json += ",\"id\":" + std::to_string(id);
    AppendField(json, "status");
    AppendJsonText(json, text);
    Log(json + '}');
  }
  CheckCaller(site, id);
  CheckText(site, "the status text", text);
}

void ContractChecker::Exit(int exitStatus, bool unloadNow, bool asNote, int id) {
  constexpr const char* site = "ExitCallback";
  if (!Readable(site, id)) return;
  if (Logging()) {
    std::string json = JsonHead("callback", site);
    json += ",\"id\":" + std::to_string(id) + ",\"exitStatus\":" + std::to_string(exitStatus);
    json += std::string(",\"unloadNow\":") + (unloadNow ? "true" : "false");
    json += std::string(",\"asNote\":") + (asNote ? "true" : "false");
    Log(json + '}');
  }
  CheckCaller(site, id);
  if (unloadNow) {
    // Set after this callback's own checks: the request itself is allowed, and the next callback
    // to arrive is the first to break the rule.
    longWay_.fetch_or(kUnloadNowAsked);
    Changed();
  }
}

void ContractChecker::InitData(const PlotDescription* plot, int id) {
  constexpr const char* site = "InitDataCallback";
  if (!Readable(site, id)) return;
  // What can be read of the description; the rest is a breach.
  std::vector<std::string> names;
  std::string fault;
  const char* label = nullptr;
  if (plot == nullptr) {
    fault = "the plot description is a null pointer";
  } else {
    label = plot->plotLabel;
    const int count = plot->vectorCount;
    // The count is checked before the array is walked, so a wild number cannot send the loop out
    // of bounds.
    if (count < 0 || count > kMaxListEntries) {
      fault = "vectorCount " + std::to_string(count);
    } else if (count > 0 && plot->vectors == nullptr) {
      fault = "vectorCount " + std::to_string(count) + " with a null vector array";
    } else {
      // Stops at the first fault; the names gathered before it are still logged and checked.
      for (int i = 0; i < count && fault.empty(); ++i) {
        const VectorDescription* vector = plot->vectors[i];
        if (vector == nullptr || vector->name == nullptr) {
          fault = "vector " + std::to_string(i) + (vector == nullptr ? " is null" : " has no name");
        } else {
          names.emplace_back(vector->name, strnlen(vector->name, kMaxTextBytes));
        }
      }
    }
  }
  if (Logging()) {
    std::string json = JsonHead("callback", site);
    json += ",\"id\":" + std::to_string(id);
    AppendField(json, "plotLabel");
    AppendJsonText(json, label);
    AppendField(json, "vectorCount");
    json += plot != nullptr ? std::to_string(plot->vectorCount) : "null";
    AppendField(json, "vectors");
    json += '[';
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i != 0) json += ',';
      AppendJsonString(json, names[i].data(), names[i].size());
    }
    Log(json + "]}");
  }
  CheckCaller(site, id);
  if (!fault.empty()) Report(Rule::PlotRecord, site, fault);
  for (const std::string& name : names) CheckText(site, "a vector's name", name.c_str());
  // A faulty description is published too, marked unreadable. Otherwise the points that follow
  // would be held against the plot before it. The names are moved away here, so nothing may use
  // them afterwards.
  Publish(std::make_shared<Plot>(std::move(names), fault.empty()));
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
  constexpr const char* site = "DataCallback";
  if (!Readable(site, id)) return;
  std::string fault;
  int scales = 0;
  if (step == nullptr) {
    fault = "the point is a null pointer";
  } else if (valueCount < 0 || valueCount > kMaxListEntries) {
    fault = "value count " + std::to_string(valueCount);
  } else if (valueCount > 0 && step->values == nullptr) {
    fault = "value count " + std::to_string(valueCount) + " with a null value array";
  } else {
    // The walk covers all values, so that with an empty fault the loops further down may follow
    // each value pointer without testing it again.
    for (int i = 0; i < valueCount; ++i) {
      const VectorValue* value = step->values[i];
      if (value == nullptr) {
        fault = "value " + std::to_string(i) + " is null";
        break;
      }
      scales += value->isScale ? 1 : 0;
    }
  }
  if (Logging()) {
    std::string json = JsonHead("callback", site);
    json += ",\"id\":" + std::to_string(id) + ",\"valueCount\":" + std::to_string(valueCount);
    AppendField(json, "pointIndex");
    json += step != nullptr ? std::to_string(step->pointIndex) : "null";
    AppendField(json, "values");
    json += '[';
    for (int i = 0; fault.empty() && i < valueCount; ++i) {
      const VectorValue* value = step->values[i];
      json += i != 0 ? ",[" : "[";
      AppendJsonText(json, value->name);
      json += ',';
      AppendJsonNumber(json, value->value);
      json += value->isScale ? ",true]" : ",false]";
    }
    Log(json + "]}");
  }
  CheckCaller(site, id);
  // An unreadable point ends here: it is not compared with the plot, does not move the index due
  // next, and leaves the quick view as it was.
  if (!fault.empty()) {
    Report(Rule::StepRecord, site, fault);
    return;
  }
  // Without a scale there is nothing to plot the other values against, and with two the choice is
  // open; both counts break the rule.
  if (scales != 1) {
    Report(Rule::OneScale, site,
           "point " + std::to_string(step->pointIndex) + " marks " + std::to_string(scales) +
               " values as the scale");
  }
  CheckPointAgainstPlot(site, *step, valueCount);
  NoteQuietCaller(id);
}

void ContractChecker::CheckPointAgainstPlot(const char* site, const StepValues& step,
                                            int valueCount) {
  std::shared_ptr<Plot> keep;
  Plot* plot = CurrentPlot(keep);
  if (plot == nullptr) {
    Report(Rule::PlotDescribed, site,
           "point " + std::to_string(step.pointIndex) + " before any plot description");
    return;
  }
  // The points of a plot whose description could not be read are not held against it.
  if (!plot->readable) return;
  const int vectorCount = static_cast<int>(plot->names.size());
  if (valueCount != vectorCount) {
    Report(Rule::ValueCount, site,
           std::to_string(valueCount) + " values where the plot has " +
               std::to_string(vectorCount) + " vectors");
  }
  // A library hands the same names point after point: a name is compared as text only when its
  // pointer is not the one that matched last.
  for (int i = 0; i < std::min(valueCount, vectorCount); ++i) {
    const char* name = step.values[i]->name;
    std::atomic<const char*>& matched = plot->matched[i];
    if (name == matched.load(std::memory_order_relaxed)) [[likely]]
      continue;
    // The null test has to come first, because comparing a std::string with a null pointer is
    // undefined.
    if (name != nullptr && plot->names[i] == name) {
      matched.store(name, std::memory_order_relaxed);
      continue;
    }
    Report(Rule::ValueNames, site,
           "value " + std::to_string(i) + " is named " + Name(name) + " where the plot has " +
               Quoted(plot->names[i].c_str()));
    // One report for a point is enough: after a value is left out, the names behind it would all
    // be shifted.
    break;
  }
  const long long due = plot->nextPoint.load(std::memory_order_relaxed);
  if (step.pointIndex != due) {
    Report(Rule::PointIndex, site,
           "pointIndex " + std::to_string(step.pointIndex) + " where " + std::to_string(due) +
               " was due");
  }
  // Follows the index received, not the one expected, so a gap is reported once: if 7 comes where
  // 5 was due, 8 is due next. Widening before the addition keeps the largest index from
  // overflowing.
  plot->nextPoint.store(static_cast<long long>(step.pointIndex) + 1, std::memory_order_relaxed);
}

void ContractChecker::BackgroundState(bool notRunning, int id) {
  constexpr const char* site = "BackgroundStateCallback";
  if (!Readable(site, id)) return;
  if (Logging()) {
    std::string json = JsonHead("callback", site);
    json += ",\"id\":" + std::to_string(id);
    json += std::string(",\"notRunning\":") + (notRunning ? "true" : "false");
    Log(json + '}');
  }
  if (notRunning) {
    // The run's last callback is the run's: its thread is checked before the run ends.
    CheckCaller(site, id);
    // The exchange ends the run and tells whether there was one, in a single step, so two threads
    // cannot both end the same run.
    if (backgroundRun_.exchange(0) == 0) {
      Report(Rule::BackgroundOrder, site, "'not running' while no background run was on");
    }
    backgroundThread_.store(std::thread::id{});
    Changed();
    return;
  }
  if (backgroundRun_.load() != 0) {
    CheckCaller(site, id);
    Report(Rule::BackgroundOrder, site, "'running' while a background run was already on");
    return;
  }
  // The holder is cleared before the run is made visible; a callback that sees the new run must
  // not find the last run's thread in it.
  backgroundThread_.store(std::thread::id{});
  backgroundRun_.store(NewGeneration());
  Changed();
  // Checked after the start, so that a thread outside our calls claims the run with this callback.
  // When the library announces the run from inside a call, the claim is left to a later callback.
  CheckCaller(site, id);
}

// Only the state, the id and the thread are checked for a source callback; the time and the
// source's name just go to the log.
void ContractChecker::Source(const char* callback, double time, const char* source, int id) {
  if (!Readable(callback, id)) return;
  if (Logging()) {
    std::string json = JsonHead("callback", callback);
    json += ",\"id\":" + std::to_string(id);
    AppendField(json, "time");
    AppendJsonNumber(json, time);
    AppendField(json, "source");
    AppendJsonText(json, source);
    Log(json + '}');
  }
  CheckCaller(callback, id);
}

void ContractChecker::Sync(double time, const double* step, int id) {
  constexpr const char* site = "SyncCallback";
  if (!Readable(site, id)) return;
  if (Logging()) {
    std::string json = JsonHead("callback", site);
    json += ",\"id\":" + std::to_string(id);
    AppendField(json, "time");
    AppendJsonNumber(json, time);
    AppendField(json, "step");
    if (step != nullptr) {
      AppendJsonNumber(json, *step);
    } else {
      json += "null";
    }
    Log(json + '}');
  }
  CheckCaller(site, id);
}

// Brings the checker to where a fresh Corvex_Init finds it: id 0 expected, no run, no plot. The
// counts and first breaches are kept, so they add up over several attachments.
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
  // A depth and not a flag, because a callback may call the library again: the inner CallEnds must
  // not make the outer call look finished.
  ++insideCalls;
  quickView.key = 0;  // the thread's callbacks are now the call's
  if (entry == EntryPoint::Corvex_Init) StartAttachment();
  if (entry == EntryPoint::Corvex_Init_Sync) {
    const int* ident =
        std::holds_alternative<const int*>(argument) ? std::get<const int*>(argument) : nullptr;
    // The id is stored before the flag is raised, so a callback that sees the flag compares with
    // this call's id. A null ident counts as 0.
    syncId_.store(ident != nullptr ? *ident : 0);
    insideInitSync_.store(true);
    Changed();
  }
  if (!Logging()) return;
  std::string json = JsonHead("call", InfoOf(entry).exportName);
  if (const auto* text = std::get_if<const char*>(&argument)) {
    AppendField(json, "argument");
    AppendJsonText(json, *text);
  } else if (const auto* lines = std::get_if<char**>(&argument)) {
    AppendField(json, "lines");
    if (*lines == nullptr) {
      json += "null";
    } else {
      json += '[';
      // The array ends at its null entry, which the caller of the library has to supply.
      for (char** line = *lines; *line != nullptr; ++line) {
        if (line != *lines) json += ',';
        AppendJsonText(json, *line);
      }
      json += ']';
    }
  } else if (const auto* ident = std::get_if<const int*>(&argument)) {
    AppendField(json, "ident");
    json += *ident != nullptr ? std::to_string(**ident) : "null";
  } else if (const auto* time = std::get_if<double>(&argument)) {
    AppendField(json, "time");
    AppendJsonNumber(json, *time);
  }
  Log(json + '}');
}

void ContractChecker::CallEnds(EntryPoint entry, const CallResult& result) {
  const char* entryPoint = InfoOf(entry).exportName;
  --insideCalls;
  // The quick view noted inside the call rested on the call for its thread check; outside it, the
  // background run's rule applies again.
  quickView.key = 0;
  if (entry == EntryPoint::Corvex_Init_Sync) {
    // The new id is in force before the flag falls. In the reverse order a callback in between
    // would be measured against the old id alone.
    expectedId_.store(syncId_.load());
    insideInitSync_.store(false);
    Changed();
  }
  std::string json = Logging() ? JsonHead("returned", entryPoint) : std::string();
  if (const auto* value = std::get_if<int>(&result)) {
    if (Logging()) json += ",\"result\":" + std::to_string(*value);
  } else if (const auto* text = std::get_if<const char*>(&result)) {
    if (*text != nullptr) CheckText(entryPoint, "the name returned", *text);
    if (Logging()) {
      AppendField(json, "result");
      AppendJsonText(json, *text);
    }
  } else if (const auto* list = std::get_if<char**>(&result); list != nullptr && *list) {
    AppendField(json, "result");
    json += '[';
    int entries = 0;
    // The walk may go one entry past the limit to look for the end. With a null at index
    // kMaxListEntries the count stops at the limit and is accepted; another name there makes it
    // one more, which is the breach reported below.
    while (entries <= kMaxListEntries && (*list)[entries] != nullptr) {
      const char* name = (*list)[entries];
      if (entries < kMaxListEntries) CheckText(entryPoint, "a name of the list", name);
      if (Logging() && entries < kMaxListEntries) {
        if (entries != 0) json += ',';
        AppendJsonText(json, name);
      }
      ++entries;
    }
    json += ']';
    if (entries > kMaxListEntries) {
      Report(Rule::StringList, entryPoint,
             "no null entry within " + std::to_string(kMaxListEntries) + " entries");
    }
  } else if (const auto* vector = std::get_if<const VectorData*>(&result);
             vector != nullptr && *vector != nullptr) {
    const int length = (*vector)->length;
    // One of the two arrays is enough, and a vector of length 0 may come with neither.
    const bool data = (*vector)->realData != nullptr || (*vector)->complexData != nullptr;
    if (length < 0) {
      Report(Rule::VectorLength, entryPoint, "length " + std::to_string(length));
    } else if (length > 0 && !data) {
      Report(Rule::VectorLength, entryPoint,
             "length " + std::to_string(length) + " with neither real nor complex data");
    }
    if (Logging()) json += ",\"result\":{\"length\":" + std::to_string(length) + "}";
  } else if (Logging() &&
             (entry == EntryPoint::Corvex_AllPlots || entry == EntryPoint::Corvex_AllVecs)) {
    json += ",\"result\":null";
  }
  if (Logging()) Log(json + '}');
}

void ContractChecker::Released() {
  // From here Readable turns callbacks away, until StartAttachment clears the bit for the next
  // library.
  longWay_.fetch_or(kReleased);
  Changed();
  if (Logging()) Log(JsonHead("released", "library") + '}');
}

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

}  // namespace binding::contract

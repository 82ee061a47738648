#include "session.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/mman.h>

#include "netlist.h"
#include "text.h"
#include "transient.h"

namespace corvex {

namespace {

constexpr auto kStatusInterval = std::chrono::milliseconds(50);  // at most 20 texts a second
constexpr int kMaxSourceDepth = 16;

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::string Unquote(std::string text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
    text = text.substr(1, text.size() - 2);
  return text;
}

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir == ".") return name;
  char last = dir.back();
  return last == '/' || last == '\\' ? dir + name : dir + "/" + name;
}

bool ReadLines(const std::string& path, std::vector<SourceLine>& lines) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string text;
  int number = 0;
  while (std::getline(in, text)) {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    lines.push_back({++number, text});
  }
  return true;
}

enum VectorKind { kTime = 1, kVoltage = 2, kCurrent = 3, kConstant = 4 };

int KindOf(const std::string& name) {
  if (name == "time") return kTime;
  if (name.rfind("v(", 0) == 0) return kVoltage;
  if (name.rfind("i(", 0) == 0) return kCurrent;
  return kConstant;
}

}  // namespace

// Large result arrays come from anonymous mappings marked for huge pages: a run writes its
// values once, front to back, and with small pages first-touch faults cost more than the run.
template <class T>
struct ResultAllocator {
  using value_type = T;
  static constexpr size_t kLarge = size_t{4} << 20;
  ResultAllocator() = default;
  template <class U>
  ResultAllocator(const ResultAllocator<U>&) {}
  T* allocate(size_t n) {
    size_t bytes = n * sizeof(T);
    if (bytes < kLarge) return std::allocator<T>().allocate(n);
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    madvise(p, bytes, MADV_HUGEPAGE);
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) {
    if (n * sizeof(T) < kLarge)
      std::allocator<T>().deallocate(p, n);
    else
      munmap(p, n * sizeof(T));
  }
  bool operator==(const ResultAllocator&) const { return true; }
};

// Fresh memory is zeroed by the kernel on first touch, which for a large result array costs as
// much as the run itself. This populates the array's pages on another core while the run fills
// it; populating leaves the contents alone, so the two never disturb each other.
class Prefault {
 public:
  ~Prefault() { Stop(); }
  void Start(void* begin, size_t bytes) {
    // Far beyond what a run writes soon it would only take memory early.
    bytes = std::min(bytes, kMaxAhead);
    stop_ = false;
    thread_ = std::thread([this, begin, bytes] {
      constexpr size_t kChunk = size_t{2} << 20;
      char* p = static_cast<char*>(begin);
      for (size_t at = 0; at < bytes && !stop_; at += kChunk)
        madvise(p + at, std::min(kChunk, bytes - at), MADV_POPULATE_WRITE);
    });
  }
  // Before the array moves or goes away.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  static constexpr size_t kMaxAhead = size_t{512} << 20;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

// Stored results of one analysis: the values of all its vectors, one row per point.
struct Plot {
  std::string name, title, type, date;
  std::vector<std::string> vectors;
  int scale = -1;
  std::vector<double, ResultAllocator<double>> data;
  size_t rows = 0;
  int Index(const std::string& lowerName) const {
    auto it = std::find(vectors.begin(), vectors.end(), lowerName);
    return it == vectors.end() ? -1 : static_cast<int>(it - vectors.begin());
  }
};

// Lines for the host, collected while locks may be held and handed over by Flush.
class Output {
 public:
  explicit Output(Session& session) : session_(session) {}
  ~Output() { Flush(); }
  void Out(const std::string& text) { lines_.push_back("stdout " + text); }
  void Err(const std::string& text) { lines_.push_back("stderr " + text); }
  int Fail(const std::string& text) {
    Err("Error: " + text);
    return 1;
  }
  void Flush() {  // call with no lock held
    std::vector<std::string> lines;
    lines.swap(lines_);
    for (const std::string& line : lines) session_.Print(line);
  }

 private:
  Session& session_;
  std::vector<std::string> lines_;
};

// A run with what its callbacks hand to the host.
struct ActiveRun {
  std::unique_ptr<TransientRun> run;
  std::shared_ptr<Plot> plot;
  std::atomic<bool> halt{false};
  bool background = false;
  int pointIndex = 0;
  // Records for InitDataCallback and DataCallback, filled once and updated per point.
  std::vector<std::string> names;
  std::string title, type, date, label;
  std::vector<VectorDescription> descriptions;
  std::vector<VectorDescription*> descriptionPointers;
  PlotDescription plotDescription{};
  std::vector<VectorValue> values;
  std::vector<VectorValue*> valuePointers;
  StepValues step{};
  std::vector<std::string> sourceNames;  // writable copies for the source callbacks
  std::vector<double> lastExternal;
  std::chrono::steady_clock::time_point lastStatus{};
  Prefault prefault;
};

class RunDriver : public RunHooks {
 public:
  RunDriver(Session& session, ActiveRun& run) : s_(session), r_(run) {}

  double External(const Source& source, double t) override {
    size_t k = static_cast<size_t>(&source - r_.run->Circ().sources.data());
    double& value = r_.lastExternal[k];
    if (source.voltage) {
      if (auto cb = s_.Callback(s_.voltage_)) cb(&value, t, r_.sourceNames[k].data(), s_.ident_);
    } else if (auto cb = s_.Callback(s_.current_)) {
      cb(&value, t, r_.sourceNames[k].data(), s_.ident_);
    }
    return value;
  }

  void Sync(double t, double& h, double previousStep) override {
    if (auto cb = s_.Callback(s_.sync_)) cb(t, &h, previousStep, s_.ident_);
  }

  double BreakpointAfter(double t) override {
    std::lock_guard lock(s_.mu_);
    auto it = s_.breakpoints_.upper_bound(t);
    return it == s_.breakpoints_.end() ? std::numeric_limits<double>::infinity() : *it;
  }

  void Accept(const std::vector<double>& row) override {
    {
      std::lock_guard lock(s_.mu_);
      auto& data = r_.plot->data;
      if (data.size() + row.size() > data.capacity()) r_.prefault.Stop();
      data.insert(data.end(), row.begin(), row.end());
      ++r_.plot->rows;
    }
    if (auto cb = s_.Callback(s_.data_)) {
      for (size_t i = 0; i < row.size(); ++i) r_.values[i].value = row[i];
      r_.step.pointIndex = r_.pointIndex;
      cb(&r_.step, static_cast<int>(row.size()), s_.ident_, s_.userData_);
    }
    ++r_.pointIndex;
    auto now = std::chrono::steady_clock::now();
    if (now - r_.lastStatus >= kStatusInterval) {
      r_.lastStatus = now;
      double percent = 100.0 * row[0] / r_.run->Tran().tstop;
      char buffer[32];
      auto end =
          std::to_chars(buffer, buffer + sizeof buffer, percent, std::chars_format::fixed, 1);
      s_.Status(r_.plot->name + " " + std::string(buffer, end.ptr) + "%");
      s_.Print("stderr Reference value : " + FormatE(row[0]));
    }
  }

 private:
  Session& s_;
  ActiveRun& r_;
};

Session::Session() {
  auto constants = std::make_shared<Plot>();
  constants->name = "const";
  constants->title = "constants";
  constants->type = "Constants";
  constants->vectors = {"pi", "e", "c", "boltz", "echarge", "kelvin", "planck"};
  constants->data = {M_PI,    M_E,           299792458.0, 1.380649e-23, 1.602176634e-19,
                     -273.15, 6.62607015e-34};
  constants->rows = 1;
  plots_.push_back(constants);
  currentPlot_ = constants.get();
}

Session::~Session() {
  closing_ = true;
  {
    std::lock_guard lock(mu_);
    if (active_) active_->halt = true;
  }
  // Unloaded from inside a callback on the background thread itself: that thread cannot be
  // joined from here; it stops at its next point.
  if (OnBackgroundThread()) {
    bgThread_.detach();
    return;
  }
  std::lock_guard lock(threadMutex_);
  if (bgThread_.joinable()) bgThread_.join();
}

void Session::Print(const std::string& line) {
  if (auto cb = Callback(print_)) {
    std::string copy = line;
    cb(copy.data(), ident_, userData_);
  }
}

void Session::Status(const std::string& text) {
  if (auto cb = Callback(status_)) {
    std::string copy = text;
    cb(copy.data(), ident_, userData_);
  }
}

int Session::Init(PrintCallback print, StatusCallback status, ExitCallback exit, DataCallback data,
                  InitDataCallback initData, BackgroundStateCallback background, void* userData) {
  print_ = print, status_ = status, exit_ = exit, data_ = data, initData_ = initData;
  background_ = background, userData_ = userData;
  Status("--ready--");
  return 0;
}

int Session::InitSync(VoltageSourceCallback voltage, CurrentSourceCallback current,
                      SyncCallback sync, int* ident, void* /*userData*/) {
  voltage_ = voltage, current_ = current, sync_ = sync;
  if (ident) ident_ = *ident;
  return 0;
}

int Session::Command(const char* line) {
  Output out(*this);
  if (!line) return out.Fail("no command text (null pointer)");
  return Dispatch(Trim(line), out, 0);
}

int Session::Circ(char** lines) {
  Output out(*this);
  if (!lines) return out.Fail("no netlist (null pointer)");
  std::vector<SourceLine> deck;
  for (int i = 0; lines[i]; ++i) deck.push_back({i + 1, lines[i]});
  return LoadDeck(deck, "", out, 0);
}

int Session::Dispatch(const std::string& line, Output& out, int depth) {
  size_t space = line.find_first_of(" \t");
  std::string word = Lower(line.substr(0, space));
  std::string rest = space == std::string::npos ? "" : Trim(line.substr(space));
  if (word.empty()) return 0;
  if (word == "source") return SourceFile(Unquote(rest), out, depth);
  if (word == "set") return SetVariable(rest, out);
  if (word == "run") {
    if (!rest.empty()) return out.Fail("run takes no arguments");
    return RunForeground("", false, out);
  }
  if (word == "tran") return RunForeground(rest, true, out);
  if (word == "bg_run" || word == "bg_resume") {
    if (!rest.empty()) return out.Fail(word + " takes no arguments");
    return StartBackground(word == "bg_resume", out);
  }
  if (word == "bg_halt") return HaltBackground(out);
  if (word == "echo") {
    out.Out(rest);
    return 0;
  }
  if (word == "print") return PrintVectors(rest, out);
  if (word == "display") return Display(out);
  if (word == "setplot") return SetPlot(rest, out);
  if (word == "listing") return Listing(out);
  if (word == "remcirc") return RemoveCircuit(out);
  if (word == "destroy") return Destroy(rest, out);
  if (word == "quit") return Quit(out);
  if (word == "help") {
    for (const char* text : {
             "source FILE          read a netlist (or a command script) from FILE",
             "set sourcepath = ( DIR ... )   where source looks for relative names",
             "set NAME = VALUE     set a variable; set alone lists them",
             "run                  run the circuit's .tran on this thread",
             "tran TSTEP TSTOP [TSTART [TMAX]] [uic]   run a transient now",
             "bg_run               run the circuit's .tran on the background thread",
             "bg_halt              stop the background run at its next point",
             "bg_resume            continue a halted background run",
             "echo TEXT            print TEXT",
             "print VECTOR ... | all   last values of vectors",
             "display              the vectors of the current plot",
             "setplot [NAME]       make NAME the current plot; alone: list the plots",
             "listing              the circuit's netlist",
             "remcirc              remove the circuit",
             "destroy NAME | all   delete a plot, or all plots but const",
             "quit                 ask the host to unload the library",
         })
      out.Out(text);
    return 0;
  }
  return out.Fail("unknown command '" + word + "'");
}

int Session::LoadDeck(const std::vector<SourceLine>& lines, const std::string& origin, Output& out,
                      int depth) {
  DeckContext context;
  context.origin = origin;
  {
    std::lock_guard lock(mu_);
    context.inputDir = inputDir_;
  }
  DeckResult deck = ParseDeck(lines, context);
  for (const std::string& w : deck.warnings) out.Err("Warning: " + w);
  for (const std::string& e : deck.errors) out.Err("Error: " + e);
  if (!deck.errors.empty()) return 1;
  const Circuit& circuit = *deck.circuit;
  // A deck with neither elements nor analysis is a script: it keeps the present circuit.
  if (!circuit.Empty() || circuit.tran) {
    std::lock_guard lock(mu_);
    if (active_) return out.Fail("a run is on: the circuit cannot be replaced now");
    circuit_ = deck.circuit;
    halted_.reset();
    out.Out("Circuit: " + circuit.title);
  }
  out.Flush();
  for (const SourceLine& line : circuit.control) {
    int rc = Dispatch(Trim(line.text), out, depth);
    out.Flush();
    if (rc == 1) return 1;
  }
  return 0;
}

int Session::SourceFile(const std::string& name, Output& out, int depth) {
  if (name.empty()) return out.Fail("source: missing file name");
  if (depth >= kMaxSourceDepth)
    return out.Fail("source: files nested more than " + std::to_string(kMaxSourceDepth) + " deep");
  std::vector<std::string> candidates{name};
  if (name[0] != '/') {
    std::lock_guard lock(mu_);
    for (const std::string& dir : sourcePath_) candidates.push_back(Join(dir, name));
  }
  for (const std::string& path : candidates) {
    std::vector<SourceLine> lines;
    if (ReadLines(path, lines)) return LoadDeck(lines, path, out, depth + 1);
  }
  std::string looked;
  for (const std::string& path : candidates) looked += " '" + path + "'";
  return out.Fail("source: cannot read" + looked);
}

int Session::SetVariable(const std::string& rest, Output& out) {
  std::lock_guard lock(mu_);
  if (rest.empty()) {
    for (const auto& [name, value] : variables_) out.Out(name + " = " + value);
    std::string path;
    for (const std::string& dir : sourcePath_) path += " " + dir;
    if (!sourcePath_.empty()) out.Out("sourcepath = (" + path + " )");
    return 0;
  }
  size_t eq = rest.find('=');
  std::string name = Lower(Trim(rest.substr(0, eq)));
  std::string value = eq == std::string::npos ? "" : Trim(rest.substr(eq + 1));
  if (name.empty() || name.find_first_of(" \t") != std::string::npos)
    return out.Fail("set: expected NAME = VALUE");
  if (name != "sourcepath") {
    variables_[name] = value;
    return 0;
  }
  if (value.size() < 2 || value.front() != '(' || value.back() != ')')
    return out.Fail("set sourcepath: expected ( DIR ... )");
  // Entries are separated by blanks; quotes keep blanks in one entry, and so does a run of words
  // that together name an existing directory.
  std::vector<std::string> words;
  std::vector<bool> quoted;
  std::string inner = value.substr(1, value.size() - 2);
  for (size_t i = 0; i < inner.size();) {
    if (inner[i] == ' ' || inner[i] == '\t') {
      ++i;
    } else if (inner[i] == '"') {
      size_t close = inner.find('"', i + 1);
      if (close == std::string::npos) close = inner.size();
      words.push_back(inner.substr(i + 1, close - i - 1));
      quoted.push_back(true);
      i = close + 1;
    } else {
      size_t end = inner.find_first_of(" \t", i);
      if (end == std::string::npos) end = inner.size();
      words.push_back(inner.substr(i, end - i));
      quoted.push_back(false);
      i = end;
    }
  }
  std::vector<std::string> dirs;
  for (size_t i = 0; i < words.size();) {
    size_t take = 1;
    if (!quoted[i]) {
      std::string joined = words[i];
      for (size_t j = i + 1; j < words.size() && !quoted[j]; ++j) {
        joined += " " + words[j];
        std::error_code ec;
        if (std::filesystem::is_directory(joined, ec)) take = j - i + 1;
      }
      std::error_code ec;
      if (take > 1 && std::filesystem::is_directory(words[i], ec)) take = 1;
    }
    std::string dir = words[i];
    for (size_t j = i + 1; j < i + take; ++j) dir += " " + words[j];
    dirs.push_back(dir);
    i += take;
  }
  sourcePath_ = dirs;
  return 0;
}

Plot* Session::FindPlot(const std::string& name) {
  std::string lower = Lower(name);
  for (const auto& plot : plots_)
    if (plot->name == lower) return plot.get();
  return nullptr;
}

bool Session::FindVector(const std::string& name, Plot*& plot, int& index) {
  std::string lower = Lower(name);
  plot = currentPlot_;
  size_t dot = lower.find('.');
  if (dot != std::string::npos && dot < lower.find('(')) {
    if (Plot* named = FindPlot(lower.substr(0, dot))) {
      plot = named;
      lower = lower.substr(dot + 1);
    }
  }
  index = plot ? plot->Index(lower) : -1;
  return index >= 0;
}

char* Session::Intern(const std::string& text) {
  return const_cast<char*>(interned_.insert(text).first->c_str());
}

int Session::PrintVectors(const std::string& rest, Output& out) {
  std::vector<std::string> names = Words(rest);
  if (names.empty()) return out.Fail("print: which vectors?");
  std::lock_guard lock(mu_);
  if (names.size() == 1 && Lower(names[0]) == "all") {
    names.clear();
    for (const std::string& v : currentPlot_->vectors) names.push_back(v);
  }
  int rc = 0;
  for (const std::string& name : names) {
    Plot* plot = nullptr;
    int index = -1;
    if (!FindVector(name, plot, index)) {
      rc = out.Fail("print: no vector '" + name + "' in plot " + currentPlot_->name);
    } else if (plot->rows == 0) {
      out.Out(plot->vectors[index] + " has no values yet");
    } else {
      size_t width = plot->vectors.size();
      out.Out(plot->vectors[index] + " = " + FormatE(plot->data[(plot->rows - 1) * width + index]));
    }
  }
  return rc;
}

int Session::Display(Output& out) {
  std::lock_guard lock(mu_);
  const Plot& p = *currentPlot_;
  out.Out(p.name + ": " + p.type + " (" + p.title + "), " + std::to_string(p.rows) + " points");
  for (size_t i = 0; i < p.vectors.size(); ++i)
    out.Out("    " + p.vectors[i] + ", real, " + std::to_string(p.rows) + " long" +
            (static_cast<int>(i) == p.scale ? " [scale]" : ""));
  return 0;
}

int Session::SetPlot(const std::string& rest, Output& out) {
  std::lock_guard lock(mu_);
  if (rest.empty()) {
    for (const auto& plot : plots_)
      out.Out((plot.get() == currentPlot_ ? "  * " : "    ") + plot->name + "  " + plot->type +
              " (" + plot->title + ")");
    return 0;
  }
  Plot* plot = FindPlot(rest);
  if (!plot) return out.Fail("setplot: no plot '" + rest + "'");
  currentPlot_ = plot;
  return 0;
}

int Session::Listing(Output& out) {
  std::lock_guard lock(mu_);
  if (!circuit_) return out.Fail("listing: no circuit is loaded");
  for (const SourceLine& line : circuit_->listing)
    out.Out(std::to_string(line.number) + " : " + line.text);
  return 0;
}

int Session::RemoveCircuit(Output& out) {
  std::lock_guard lock(mu_);
  if (active_) return out.Fail("remcirc: a run is on");
  if (!circuit_) return out.Fail("remcirc: no circuit is loaded");
  circuit_.reset();
  halted_.reset();
  return 0;
}

int Session::Destroy(const std::string& rest, Output& out) {
  std::lock_guard lock(mu_);
  std::string name = Lower(rest);
  if (name.empty()) return out.Fail("destroy: which plot? (a name or all)");
  auto kept = [&](const std::shared_ptr<Plot>& plot) {
    if (plot->name == "const") return true;
    if (active_ && active_->plot == plot) return true;
    return name != "all" && plot->name != name;
  };
  if (name == "const") return out.Fail("destroy: the const plot stays");
  if (name == "all" && active_) return out.Fail("destroy all: a run is on");
  if (name != "all") {
    Plot* plot = FindPlot(name);
    if (!plot) return out.Fail("destroy: no plot '" + rest + "'");
    if (active_ && active_->plot.get() == plot)
      return out.Fail("destroy: plot " + name + " belongs to the run that is on");
  }
  if (halted_ && !kept(halted_->plot)) halted_.reset();
  bool currentGone = !kept(*std::find_if(plots_.begin(), plots_.end(),
                                         [&](const auto& p) { return p.get() == currentPlot_; }));
  std::erase_if(plots_, [&](const auto& p) { return !kept(p); });
  if (currentGone) currentPlot_ = plots_.back().get();
  return 0;
}

int Session::Quit(Output& out) {
  out.Out("quit: the simulator asks to be unloaded");
  out.Flush();
  if (auto cb = Callback(exit_)) cb(0, false, true, ident_);
  return 1;
}

std::shared_ptr<ActiveRun> Session::NewRun(const TranSpec* tran, Output& out) {
  if (active_) {
    out.Fail("a run is on; wait for it or halt it with bg_halt");
    return nullptr;
  }
  if (!circuit_) {
    out.Fail("no circuit is loaded");
    return nullptr;
  }
  if (!tran && !circuit_->tran) {
    out.Fail("the circuit has no .tran line: nothing to run");
    return nullptr;
  }
  if (circuit_->Empty()) {
    out.Fail("the circuit has no elements");
    return nullptr;
  }
  auto r = std::make_shared<ActiveRun>();
  r->run = std::make_unique<TransientRun>(circuit_, tran ? *tran : *circuit_->tran);
  if (tran) {
    std::string what = CheckTran(*tran, static_cast<int>(r->run->VectorNames().size()));
    if (!what.empty()) {
      out.Fail("tran: " + what);
      return nullptr;
    }
  }
  auto plot = std::make_shared<Plot>();
  plot->name = "tran" + std::to_string(++plotCounter_);
  plot->title = circuit_->title;
  plot->type = "Transient Analysis";
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  plot->date = date;
  plot->vectors = r->run->VectorNames();
  plot->scale = 0;
  plot->data.reserve(r->run->ExpectedPoints() * plot->vectors.size());
  if (plot->data.capacity() * sizeof(double) >= ResultAllocator<double>::kLarge)
    r->prefault.Start(plot->data.data(), plot->data.capacity() * sizeof(double));
  plots_.push_back(plot);
  currentPlot_ = plot.get();
  halted_.reset();
  r->plot = plot;

  r->names = plot->vectors;
  r->title = plot->title, r->type = plot->type, r->date = plot->date, r->label = plot->name;
  const size_t count = r->names.size();
  r->descriptions.resize(count);
  r->values.resize(count);
  for (size_t i = 0; i < count; ++i) {
    r->descriptions[i] = {nullptr, r->names[i].data()};
    r->values[i] = {r->names[i].data(), 0.0, 0.0, i == 0, false};
  }
  for (auto& d : r->descriptions) r->descriptionPointers.push_back(&d);
  for (auto& v : r->values) r->valuePointers.push_back(&v);
  r->plotDescription = {r->title.data(), r->type.data(),          r->date.data(),
                        r->label.data(), static_cast<int>(count), r->descriptionPointers.data()};
  r->step = {plotCounter_, 0, r->valuePointers.data()};
  for (const Source& s : circuit_->sources) {
    r->sourceNames.push_back(s.name);
    r->lastExternal.push_back(s.wave.dc);
  }
  active_ = r;
  return r;
}

int Session::Execute(const std::shared_ptr<ActiveRun>& r, bool fresh, Output& out) {
  out.Flush();
  if (fresh)
    if (auto cb = Callback(initData_)) cb(&r->plotDescription, ident_, userData_);
  RunDriver driver(*this, *r);
  std::string error;
  TransientRun::Outcome outcome = r->run->Continue(driver, r->halt, error);
  r->prefault.Stop();
  int rc = 0;
  {
    std::lock_guard lock(mu_);
    active_.reset();
    if (outcome == TransientRun::Outcome::Halted && r->background) halted_ = r;
  }
  const std::string& name = r->plot->name;
  switch (outcome) {
    case TransientRun::Outcome::Finished:
      out.Out(name + ": " + std::to_string(r->pointIndex) + " points, time " +
              FormatG(r->run->Tran().tstart) + " to " + FormatG(r->run->Tran().tstop));
      break;
    case TransientRun::Outcome::Halted:
      out.Out(name + ": halted at time " + FormatE(r->run->Time()));
      break;
    case TransientRun::Outcome::Failed:
      rc = out.Fail(name + ": " + error);
      break;
  }
  return rc;
}

int Session::RunForeground(const std::string& tranArgs, bool withArgs, Output& out) {
  std::shared_ptr<ActiveRun> r;
  {
    std::lock_guard lock(mu_);
    TranSpec tran;
    if (withArgs) {
      std::string what = ParseTranArgs(Tokenize(tranArgs), 0, tran);
      if (!what.empty()) return out.Fail("tran: " + what);
    }
    r = NewRun(withArgs ? &tran : nullptr, out);
  }
  if (!r) return 1;
  int rc = Execute(r, true, out);
  out.Flush();
  Status("--ready--");
  return rc;
}

int Session::StartBackground(bool resume, Output& out) {
  if (OnBackgroundThread())
    return out.Fail("a background run cannot be started from its own thread");
  std::lock_guard threadLock(threadMutex_);
  if (running_) return out.Fail("a background run is on; halt it with bg_halt first");
  if (bgThread_.joinable()) bgThread_.join();  // a finished run's thread, at most in its last act
  std::shared_ptr<ActiveRun> r;
  {
    std::lock_guard lock(mu_);
    if (resume) {
      if (active_) return out.Fail("bg_resume: a run is on");
      if (!halted_) return out.Fail("bg_resume: there is no halted run to resume");
      r = halted_;
      halted_.reset();
      r->halt = false;
      active_ = r;
    } else {
      r = NewRun(nullptr, out);
      if (!r) return 1;
      r->background = true;
    }
    running_ = true;
  }
  out.Flush();
  bgThread_ = std::thread(&Session::BackgroundMain, this, r, resume);
  return 0;
}

void Session::BackgroundMain(std::shared_ptr<ActiveRun> r, bool resume) {
  bgThreadId_ = std::this_thread::get_id();
  if (auto cb = Callback(background_)) cb(false, ident_, userData_);
  {
    Output out(*this);
    Execute(r, !resume, out);
  }
  running_ = false;
  r.reset();
  Status("--ready--");
  if (auto cb = Callback(background_)) cb(true, ident_, userData_);
  bgThreadId_ = std::thread::id();
}

int Session::HaltBackground(Output& out) {
  auto haltActive = [&] {
    std::lock_guard lock(mu_);
    if (!active_ || !active_->background) return false;
    active_->halt = true;
    return true;
  };
  if (OnBackgroundThread()) {  // it cannot wait for itself; the run stops after this point
    haltActive();
    return 0;
  }
  std::lock_guard threadLock(threadMutex_);
  if (!haltActive()) {
    out.Out("bg_halt: no background run is on");
    return 0;
  }
  if (bgThread_.joinable()) bgThread_.join();
  return 0;
}

VectorData* Session::VectorInfo(const char* name) {
  if (!name) return nullptr;
  std::lock_guard lock(mu_);
  Plot* plot = nullptr;
  int index = -1;
  if (!FindVector(name, plot, index)) return nullptr;
  InfoSlot& slot = infoSlots_[infoNext_];
  infoNext_ = (infoNext_ + 1) % kSlots;
  const size_t width = plot->vectors.size();
  slot.values.resize(plot->rows);
  for (size_t row = 0; row < plot->rows; ++row) slot.values[row] = plot->data[row * width + index];
  slot.record = VectorData{};
  slot.record.name = Intern(plot->vectors[index]);
  slot.record.type = KindOf(plot->vectors[index]);
  slot.record.flags = 1;  // real values
  slot.record.realData = slot.values.data();
  slot.record.complexData = nullptr;
  slot.record.length = static_cast<int>(plot->rows);
  return &slot.record;
}

char* Session::CurrentPlot() {
  std::lock_guard lock(mu_);
  return Intern(currentPlot_->name);
}

char** Session::AllPlots() {
  std::lock_guard lock(mu_);
  std::vector<char*>& list = plotLists_[plotListNext_];
  plotListNext_ = (plotListNext_ + 1) % kSlots;
  list.clear();
  for (const auto& plot : plots_) list.push_back(Intern(plot->name));
  list.push_back(nullptr);
  return list.data();
}

char** Session::AllVectors(const char* plotName) {
  if (!plotName) return nullptr;
  std::lock_guard lock(mu_);
  Plot* plot = FindPlot(plotName);
  if (!plot || plot->vectors.empty()) return nullptr;
  std::vector<char*>& list = vectorLists_[vectorListNext_];
  vectorListNext_ = (vectorListNext_ + 1) % kSlots;
  list.clear();
  for (const std::string& v : plot->vectors) list.push_back(Intern(v));
  list.push_back(nullptr);
  return list.data();
}

int Session::SetBreakpoint(double time) {
  if (!(time > 0.0) || !std::isfinite(time)) {
    Output out(*this);
    return out.Fail("a breakpoint must be a time greater than 0, not " + FormatG(time));
  }
  std::lock_guard lock(mu_);
  breakpoints_.insert(time);
  return 0;
}

int Session::SetInputPath(const char* directory) {
  if (!directory) {
    Output out(*this);
    return out.Fail("no input directory (null pointer)");
  }
  std::lock_guard lock(mu_);
  inputDir_ = directory;
  return 0;
}

}  // namespace corvex

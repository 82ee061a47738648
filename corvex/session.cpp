#include "session.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "run.h"
#include "text.h"

namespace corvex {

Session::Session() = default;

Session::~Session() = default;

bool Session::Close() {
  closing_ = true;
  ColumnBlock::GiveBackOnOneThread();
  // A run still on halts at its next point; a thread that holds the lock is not waited for.
  bool idle = threadsInSession_.load(std::memory_order_acquire) == 0;
  if (mu_.try_lock()) {
    if (active_) {
      active_->halt = true;
      idle = false;  // a run on a host's thread: it goes on using the session
    }
    mu_.unlock();
  } else {
    idle = false;
  }
  return idle;
}

void Session::Print(const std::string& line) {
  if (Callback(print_)) {
    std::string copy = line;
    ToHostText(copy);
    PrintText(copy.data());
  }
}

void Session::PrintText(char* line) {
  if (auto cb = Callback(print_)) cb(line, ident_, userData_);
}

void Session::ReportFailure(const char* what) {
  char line[320];
  const int length = std::snprintf(line, sizeof line, "stderr Error: %s", what);
  line[ToHostText(line, std::min<size_t>(std::max(length, 0), sizeof line - 1))] = '\0';
  PrintText(line);
}

void Session::Status(const std::string& text) {
  if (auto cb = Callback(status_)) {
    std::string copy = text;
    ToHostText(copy);
    cb(copy.data(), ident_, userData_);
  }
}

int Session::Init(PrintCallback print, StatusCallback status, ExitCallback exit, DataCallback data,
                  InitDataCallback initData, BackgroundStateCallback background, void* userData) {
  print_ = print, status_ = status, exit_ = exit, data_ = data, initData_ = initData;
  background_ = background, userData_ = userData;
  if (const char* plain = std::getenv("CORVEX_PLAIN")) {
    std::lock_guard lock(mu_);
    variables_["plain"] = plain;
  }
  Status("--ready--");
  return 0;
}

bool Session::PlainPaths() const {
  auto it = variables_.find("plain");
  return it != variables_.end() && it->second != "0";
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

char* Session::Intern(const std::string& text) {
  // Nodes of a std::set never move, so the pointer survives later insertions, and equal texts
  // share one. Writing through it would break the set's order.
  return const_cast<char*>(interned_.insert(text).first->c_str());
}

VectorData* Session::VectorInfo(const char* name) {
  if (!name) return nullptr;
  std::lock_guard lock(mu_);
  Plot* plot = nullptr;
  int index = -1;
  // The storage of plots destroyed since the last call goes with its records now.
  for (InfoSlot& kept : infoSlots_)
    if (kept.plot.expired()) kept = InfoSlot{};
  if (!plots_.FindVector(name, plot, index)) return nullptr;
  InfoSlot& slot = infoSlots_[infoNext_];
  infoNext_ = (infoNext_ + 1) % kSlots;
  // The values as they are stored: a background run may be adding rows meanwhile, past the ones
  // published so far, which stay as they are.
  plot->rows.FlushIfWriter();
  const size_t rows = plot->rows.Count();
  slot.block = plot->rows.Block();
  for (const auto& kept : plots_.All())
    if (kept.get() == plot) slot.plot = kept;
  slot.record = VectorData{};
  slot.record.name = Intern(plot->vectors[index]);
  slot.record.type = VectorKind(plot->vectors[index]);
  slot.record.flags = 1;  // real values
  slot.record.realData = slot.block ? slot.block->Column(static_cast<size_t>(index)) : nullptr;
  slot.record.complexData = nullptr;
  slot.record.length = static_cast<int>(rows);
  return &slot.record;
}

char* Session::CurrentPlot() {
  std::lock_guard lock(mu_);
  return Intern(plots_.Current().name);
}

char** Session::AllPlots() {
  std::lock_guard lock(mu_);
  std::vector<char*>& list = plotLists_[plotListNext_];
  plotListNext_ = (plotListNext_ + 1) % kSlots;
  list.clear();
  for (const auto& plot : plots_.All()) list.push_back(Intern(plot->name));
  // The null marks the list's end for the host.
  list.push_back(nullptr);
  return list.data();
}

char** Session::AllVectors(const char* plotName) {
  if (!plotName) return nullptr;
  std::lock_guard lock(mu_);
  Plot* plot = plots_.Find(plotName);
  if (!plot || plot->vectors.empty()) return nullptr;
  std::vector<char*>& list = vectorLists_[vectorListNext_];
  vectorListNext_ = (vectorListNext_ + 1) % kSlots;
  list.clear();
  for (const std::string& v : plot->vectors) list.push_back(Intern(v));
  list.push_back(nullptr);
  return list.data();
}

int Session::SetBreakpoint(double time) {
  // Written as a negated comparison so that NaN, which compares false, is refused too.
  if (!(time > 0.0) || !std::isfinite(time)) {
    Output out(*this);
    return out.Fail("a breakpoint must be a time greater than 0, not " + FormatG(time));
  }
  std::lock_guard lock(mu_);
  breakpoints_.insert(time);
  // Rises even when the set already held this time.
  breakpointsAdded_.fetch_add(1, std::memory_order_release);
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

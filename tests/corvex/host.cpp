#include "host.h"

#include <cstdlib>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

namespace corvex_test {

Host* Host::current = nullptr;

// Arm again only once the held thread has left Reached: clearing `released_` before it wakes would
// keep it waiting.
void Gate::Arm(int point) {
  std::lock_guard lock(mu_);
  point_ = point;
  reached_ = released_ = false;
}

void Gate::Reached(int point) {
  std::unique_lock lock(mu_);
  if (point != point_) return;
  reached_ = true;
  cv_.notify_all();
  // The wait gives up `mu_`, so WaitReached and Release can lock it. `released_` stays set, so a
  // Release that comes early or a second arrival at the point does not block.
  cv_.wait(lock, [&] { return released_; });
}

void Gate::WaitReached() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return reached_; });
}

void Gate::Release() {
  std::lock_guard lock(mu_);
  released_ = true;
  cv_.notify_all();
}

namespace {

int OnPrint(char* line, int, void*) {
  Host::current->Record({Event::Print, std::this_thread::get_id(), line});
  return 0;
}
int OnStatus(char* text, int, void*) {
  Host::current->Record({Event::Status, std::this_thread::get_id(), text});
  return 0;
}
int OnExit(int, bool unloadNow, bool asNote, int id) {
  Host::current->Record({Event::Exit, std::this_thread::get_id(), "", 0, unloadNow, asNote, id});
  return 0;
}
int OnData(StepValues* step, int count, int, void*) {
  Host* h = Host::current;
  if (h->recordPoints) h->Record({Event::Data, std::this_thread::get_id(), "", step->pointIndex});
  if (h->onData) h->onData(step, count);
  h->gate.Reached(step->pointIndex);
  return 0;
}
int OnInitData(PlotDescription* plot, int, void*) {
  Host* h = Host::current;
  h->Record({Event::InitData, std::this_thread::get_id(), plot->plotLabel ? plot->plotLabel : "",
             plot->vectorCount});
  if (h->onInitData) h->onInitData(plot);
  return 0;
}
int OnBackground(bool notRunning, int, void*) {
  Host* h = Host::current;
  if (h->onBackground) h->onBackground(notRunning);
  h->Record({Event::Background, std::this_thread::get_id(), "", 0, notRunning});
  return 0;
}
int OnVoltage(double* value, double time, char* source, int) {
  Host* h = Host::current;
  {
    std::lock_guard lock(h->mu);
    if (h->externalNames.empty() || h->externalNames.back() != source)
      h->externalNames.push_back(source);
  }
  *value = h->externalVoltage(time);
  return 0;
}
int OnCurrent(double* value, double time, char*, int) {
  *value = time > 0.002 ? 0.0017 : 0.0028;
  return 0;
}
int OnSync(double time, double* step, double, int) {
  if (Host::current->onSync) Host::current->onSync(time, step);
  return 0;
}

}  // namespace

Host::Host() {
  // Set before the init calls, so a callback made during them already finds its host.
  current = this;
  library_ = platform::LoadSharedLibrary(CORVEX_LIBRARY_PATH);
  if (!library_) {
    ADD_FAILURE() << "cannot load " << CORVEX_LIBRARY_PATH << ": " << platform::LastLoadError();
    return;
  }
  EXPECT_TRUE(entry_.BindAll([&](const char* name) {
    return platform::BindSymbol(library_, name);
  })) << "an entry point is missing";
  EXPECT_NE(entry_.Corvex_Init(OnPrint, OnStatus, OnExit, OnData, OnInitData, OnBackground, this),
            1);
  int ident = 5;
  EXPECT_NE(entry_.Corvex_Init_Sync(OnVoltage, OnCurrent, OnSync, &ident, this), 1);
}

Host::~Host() {
  // A run left going keeps the library loaded, and calling back, until its end: the next host
  // would load the same library again, run and all.
  if (library_ && Running()) Command("bg_halt");
  Unload();
  EXPECT_TRUE(UnloadsWithin(std::chrono::seconds(10))) << "a thread keeps the library loaded";
  current = nullptr;
}

void Host::Unload() {
  platform::ReleaseSharedLibrary(library_);
  library_ = nullptr;
}

int Host::Command(const std::string& text) {
  std::string copy = text;
  return entry_.Corvex_Command(copy.data());
}

int Host::Circ(const std::vector<std::string>& lines) {
  std::vector<std::string> copies = lines;
  std::vector<char*> array;
  // Pointers are taken once `copies` is complete; growing it afterwards could move the strings.
  // The null added below ends the list.
  for (std::string& line : copies) array.push_back(line.data());
  array.push_back(nullptr);
  return entry_.Corvex_Circ(array.data());
}

VectorData* Host::Vector(const std::string& name) {
  std::string copy = name;
  return entry_.cxGet_Vec_Info(copy.data());
}

std::vector<double> Host::Values(const std::string& name) {
  VectorData* v = Vector(name);
  if (!v) return {};
  return std::vector<double>(v->realData, v->realData + v->length);
}

std::string Host::CurPlot() {
  char* name = entry_.Corvex_CurPlot();
  return name ? name : "";
}

namespace {
std::vector<std::string> ListOf(char** list) {
  std::vector<std::string> out;
  for (; list && *list; ++list) out.push_back(*list);
  return out;
}
}  // namespace

std::vector<std::string> Host::AllPlots() { return ListOf(entry_.Corvex_AllPlots()); }

std::vector<std::string> Host::AllVecs(const std::string& plot) {
  std::string copy = plot;
  return ListOf(entry_.Corvex_AllVecs(copy.data()));
}

void Host::InputPath(const std::string& dir) {
  std::string copy = dir;
  entry_.cxCM_Input_Path(copy.data());
}

void Host::Record(Event e) {
  std::lock_guard lock(mu);
  if (e.kind == Event::Background && e.flag) {
    ++backgroundDone_;
    cv.notify_all();
  }
  // Still under `mu`, so the waiter notified above cannot go on before the event is in the list.
  events_.push_back(std::move(e));
}

std::vector<Event> Host::Events() {
  std::lock_guard lock(mu);
  return events_;
}

void Host::ClearEvents() {
  std::lock_guard lock(mu);
  events_.clear();
  // Makes the next wait one for a new run. Call this before starting it, or its end may be erased
  // and the wait never return.
  backgroundDone_ = 0;
}

std::vector<std::string> Host::Lines(const std::string& prefix) {
  std::vector<std::string> out;
  for (const Event& e : Events())
    if (e.kind == Event::Print && e.text.rfind(prefix, 0) == 0) out.push_back(e.text);
  return out;
}

bool Host::HasLine(const std::string& prefix, const std::string& part) {
  for (const std::string& line : Lines(prefix))
    if (line.find(part) != std::string::npos) return true;
  return false;
}

void Host::WaitBackgroundDone() {
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return backgroundDone_ > 0; });
}

std::vector<std::string> BuiltInRc() {
  return {"titel: circuit via char array",
          "V1 1 0 1",
          "R1 1 2 1",
          "C1 2 0 1 ic=0",
          ".tran 10u 3 uic",
          "V2 11 0 EXTERNAL 2",
          ".end"};
}

bool UnloadsWithin(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (platform::FindLoadedLibrary(CORVEX_LIBRARY_PATH) != nullptr) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::filesystem::path FreshTempDir(const std::string& prefix) {
  // A name nobody took: creating the directory is what claims it.
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / (prefix + std::to_string(random()));
    if (std::filesystem::create_directory(dir)) return dir;
  }
  throw std::runtime_error("no fresh directory for " + prefix);
}

}  // namespace corvex_test

#include "plots.h"

#include <algorithm>
#include <cmath>

#include "netlist.h"

namespace corvex {

void Prefault::Start(void* begin, size_t bytes) {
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

void Prefault::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

int Plot::Index(const std::string& lowerName) const {
  auto it = std::find(vectors.begin(), vectors.end(), lowerName);
  return it == vectors.end() ? -1 : static_cast<int>(it - vectors.begin());
}

int VectorKind(const std::string& name) {
  if (name == "time") return 1;
  if (name.rfind("v(", 0) == 0) return 2;
  if (name.rfind("i(", 0) == 0) return 3;
  return 4;
}

PlotStore::PlotStore() {
  auto constants = std::make_shared<Plot>();
  constants->name = "const";
  constants->title = "constants";
  constants->type = "Constants";
  constants->vectors = {"pi", "e", "c", "boltz", "echarge", "kelvin", "planck"};
  constants->data = {M_PI,    M_E,           299792458.0, 1.380649e-23, 1.602176634e-19,
                     -273.15, 6.62607015e-34};
  constants->rows = 1;
  plots_.push_back(constants);
  current_ = constants.get();
}

std::shared_ptr<Plot> PlotStore::Add(const std::string& kind) {
  auto plot = std::make_shared<Plot>();
  plot->name = kind + std::to_string(++counter_);
  plots_.push_back(plot);
  current_ = plot.get();
  return plot;
}

Plot* PlotStore::Find(const std::string& name) {
  std::string lower = Lower(name);
  for (const auto& plot : plots_)
    if (plot->name == lower) return plot.get();
  return nullptr;
}

bool PlotStore::FindVector(const std::string& name, Plot*& plot, int& index) {
  std::string lower = Lower(name);
  plot = current_;
  size_t dot = lower.find('.');
  if (dot != std::string::npos && dot < lower.find('(')) {
    if (Plot* named = Find(lower.substr(0, dot))) {
      plot = named;
      lower = lower.substr(dot + 1);
    }
  }
  index = plot ? plot->Index(lower) : -1;
  return index >= 0;
}

void PlotStore::Erase(const std::function<bool(const std::shared_ptr<Plot>&)>& gone) {
  auto erased = [&](const std::shared_ptr<Plot>& p) { return p->name != "const" && gone(p); };
  bool currentGone = erased(*std::find_if(plots_.begin(), plots_.end(),
                                          [&](const auto& p) { return p.get() == current_; }));
  std::erase_if(plots_, erased);
  if (currentGone) current_ = plots_.back().get();
}

}  // namespace corvex

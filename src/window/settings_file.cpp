#include "window/settings_file.h"

#include <QString>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "window/netlist_text.h"
#include "window/whole_file.h"

namespace {

bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string Trimmed(const std::string& text) {
  const char* blanks = " \t";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool HoldsLineBreak(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
}

}  // namespace

IniSettings::IniSettings(std::string path) : path_(std::move(path)) {
  std::ifstream file(path_, std::ios::binary);
  if (!file) return;  // a missing file gives empty settings
  std::ostringstream text;
  text << file.rdbuf();
  Parse(text.str());
}

void IniSettings::Parse(const std::string& text) {
  Section* current = nullptr;
  // CR LF, LF and a lone CR each end a line: no value read holds a line break, as no value
  // written may, so what is read is written back unchanged.
  for (const std::string_view view : netlist::SplitLines(text)) {
    const std::string line(view);
    const std::string trimmed = Trimmed(line);
    if (trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']') {
      sections_.push_back({trimmed.substr(1, trimmed.size() - 2), {}});
      current = &sections_.back();
      continue;
    }
    // Blank lines, comments and lines outside any section carry no entry.
    const std::size_t equals = line.find('=');
    if (current == nullptr || equals == std::string::npos || trimmed.front() == ';' ||
        trimmed.front() == '#') {
      continue;
    }
    std::string key = Trimmed(line.substr(0, equals));
    if (key.empty()) continue;
    // The value is kept exactly as written after the '=', quotes and blanks included.
    current->entries.push_back({std::move(key), line.substr(equals + 1)});
  }
}

std::string IniSettings::ReadString(const std::string& section, const std::string& key,
                                    const std::string& defaultValue) const {
  for (const Section& s : sections_) {
    if (!SameName(s.name, section)) continue;
    for (const Entry& e : s.entries) {
      if (SameName(e.key, key)) return e.value;
    }
  }
  return defaultValue;
}

void IniSettings::WriteString(const std::string& section, const std::string& key,
                              const std::string& value) {
  // A line break would split the entry and could smuggle further keys or sections into the
  // file; such a write is refused and the entry stays as it was.
  if (HoldsLineBreak(section) || HoldsLineBreak(key) || HoldsLineBreak(value)) return;
  Section* target = nullptr;
  for (Section& s : sections_) {
    if (!SameName(s.name, section)) continue;
    if (target == nullptr) target = &s;
    for (Entry& e : s.entries) {
      if (SameName(e.key, key)) {
        e.value = value;  // updated where it stands, in its own spelling
        return;
      }
    }
  }
  if (target == nullptr) {
    sections_.push_back({section, {}});
    target = &sections_.back();
  }
  target->entries.push_back({key, value});
}

std::string IniSettings::Serialize() const {
  std::string text;
  for (std::size_t i = 0; i < sections_.size(); ++i) {
    if (i > 0) text += '\n';
    text += '[' + sections_[i].name + "]\n";
    for (const Entry& e : sections_[i].entries) text += e.key + '=' + e.value + '\n';
  }
  return text;
}

void IniSettings::UpdateFile() const {
  const std::string text = Serialize();
  const QString path = QString::fromLocal8Bit(path_.data(), static_cast<qsizetype>(path_.size()));
  QString reason;
  if (!WriteFileWhole(path, QByteArrayView(text.data(), static_cast<qsizetype>(text.size())),
                      reason)) {
    throw std::runtime_error("Cannot write the settings file \"" + path_ +
                             "\": " + reason.toLocal8Bit().toStdString());
  }
}

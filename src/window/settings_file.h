// The program's INI settings, held in memory from the first reading until Quit writes them.
//
// Section and key names are compared without regard to ASCII letter case; a write to an entry
// that exists updates it in its own spelling. Values are kept exactly as written, quotes
// included. Sections and keys the program does not know survive and are written back.
#pragma once

#include <string>
#include <vector>

class IniSettings {
 public:
  // Reads the file at path; a missing file gives empty settings.
  explicit IniSettings(std::string path);

  const std::string& Path() const { return path_; }
  // The value, or defaultValue when the section or key is absent.
  std::string ReadString(const std::string& section, const std::string& key,
                         const std::string& defaultValue = {}) const;
  void WriteString(const std::string& section, const std::string& key, const std::string& value);

  // The whole file as Quit writes it.
  std::string Serialize() const;
  // Rewrites the file whole; throws HandlerError-compatible std::runtime_error on failure.
  void UpdateFile() const;

 private:
  struct Entry {
    std::string key;
    std::string value;
  };
  struct Section {
    std::string name;
    std::vector<Entry> entries;
  };
  void Parse(const std::string& text);

  std::string path_;
  std::vector<Section> sections_;
};

// Running a program of ours as a child process with a time limit: how the validation suite keeps
// a library that crashes or hangs from taking the suite down with it.
//
//   platform::ChildOutcome outcome = platform::RunChild({exe, "--script", path}, "out.txt", 60);
//   if (outcome.timedOut) ...   // killed at the limit, with everything it started
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace platform {

// An argument or a path handed to the system for a child: the system's narrow text (on Windows
// the ANSI code page, as the bench's other strings are) or, on Windows, a wide text, which carries
// every character of a name whatever the code page is.
class ChildText {
 public:
#if defined(_WIN32)
  using Native = std::wstring;
  ChildText(std::wstring wide) : text_(std::move(wide)) {}
#else
  using Native = std::string;
#endif
  ChildText(const char* narrow) : ChildText(std::string(narrow)) {}
  ChildText(const std::string& narrow);

  // As the system's calls take it.
  const Native& native() const { return text_; }
  // In the system's narrow text, for messages; on Windows a character the code page lacks is
  // lost.
  std::string Narrow() const;

 private:
  Native text_;
};

struct ChildOutcome {
  bool started = false;   // false: error says why
  bool timedOut = false;  // killed at the limit
  int exitCode = -1;      // when it exited
  int signal = 0;         // when a signal ended it (not the limit's); on Windows an exception code
  double seconds = 0;     // from start to end
  std::string error;
};

// Runs argv[0] with argv, its standard input empty, its standard output and error both into the
// file at outputPath, with environment variables set on top of ours. Waits at most
// limitSeconds; then ends it, and whatever it started, by force.
ChildOutcome RunChild(const std::vector<ChildText>& argv, const ChildText& outputPath,
                      double limitSeconds,
                      const std::vector<std::pair<std::string, std::string>>& environment = {});

// The signal's usual name ("SIGSEGV"; on Windows the exception's, "EXCEPTION_ACCESS_VIOLATION"),
// or "signal N" ("exception 0xC0000135").
std::string SignalName(int signal);

}  // namespace platform

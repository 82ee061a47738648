// The bench's command-line options. Without any, the program takes nothing from its command line.
//
//   --check            check the library's side of the contract while it runs
//   --check-log FILE   ... and write every callback, call and breach to FILE as JSON lines
//   --script FILE      carry out FILE's steps offscreen and end (see window/script_runner.h)
//   --quiet            ... without writing the panes' lines to standard output and error
//   --close-wait SECONDS  ... the close at its end waiting that long for the library (10)
//   --crash-report FILE  where the report of a crash goes (default: one in the temp directory)
//   --pane-lines N     each output pane holds its last N lines, moving older ones aside
//   --output-log FILE  every line of both panes also goes to FILE as it arrives
#pragma once

#include <string>

struct BenchOptions {
  bool check = false;
  std::string checkLog;  // empty: no log
  std::string script;    // empty: the window is driven by hand
  bool quiet = false;    // a script's run does not echo the panes
  int closeWait = 10;    // seconds a script's close waits for the library at its end
  // Where the report of a crash goes; empty: a file of the temporary directory's.
  std::string crashReport{};
  int paneLines = 0;        // 0: the panes' own default
  std::string outputLog{};  // empty: no log
};

// The text printed for a command line that is not understood.
extern const char* const kUsage;

// Takes the bench's own options out of argv (argc shrinks), leaving the rest in order for the
// toolkit. False, with the reason, when an option lacks its file or comes twice.
bool TakeBenchOptions(int& argc, char** argv, BenchOptions* options, std::string* error);

#include "app/command_line.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

const char* const kUsage =
    "usage: cx_start [--check] [--check-log FILE] [--pane-lines N] [--output-log FILE]\n"
    "                [--crash-report FILE] [--script FILE [--quiet]]\n"
    "  --check            check the simulator library's side of the contract\n"
    "  --check-log FILE   also write every callback, call and breach to FILE as JSON lines\n"
    "  --script FILE      carry out FILE's steps offscreen, writing the panes' lines to standard\n"
    "                     output and error; the exit status is 0 when every step passed and no\n"
    "                     rule was broken, 1 when a rule was broken, 2 when a step failed\n"
    "  --quiet            with --script: leave the panes' lines out\n"
    "  --close-wait SECONDS  with --script: how long the close at its end waits for the\n"
    "                     library before the program ends, leaving it loaded (10)\n"
    "  --crash-report FILE  when the library brings the program down, write what it was doing\n"
    "                     to FILE as well as to standard error (default: cx_start-crash-PID.txt\n"
    "                     in the temporary directory)\n"
    "  --pane-lines N     each output pane holds its last N lines (1 to 10000000; 100000);\n"
    "                     older ones are kept aside for Save output\n"
    "  --output-log FILE  also write every line of both panes to FILE as it arrives, each\n"
    "                     after the name of its pane\n"
    "       cx_start --validate LIBRARY [NETLIST] [options]: see --validate --help\n";

namespace {

// "--name VALUE" or "--name=VALUE" at argv[i]; moves i past what it took.
bool TakeValue(int argc, char** argv, int& i, const char* name, std::string* value, bool* matched,
               std::string* error) {
  const std::string_view argument(argv[i]);
  const std::string_view option(name);
  *matched = false;
  if (argument == option) {
    *matched = true;
    // An empty argument counts as missing, because an empty string in BenchOptions means the
    // option was not given.
    if (i + 1 >= argc || argv[i + 1][0] == '\0') {
      *error = std::string(name) + " needs a file";
      return false;
    }
    if (!value->empty()) {
      *error = std::string(name) + " given twice";
      return false;
    }
    *value = argv[++i];
    return true;
  }
  // The size test comes first so that the index below stays inside the argument; "--check-logs"
  // then fails on 's' not being '='.
  if (argument.size() > option.size() && argument.starts_with(option) &&
      argument[option.size()] == '=') {
    *matched = true;
    if (argument.size() == option.size() + 1) {
      *error = std::string(name) + " needs a file";
      return false;
    }
    if (!value->empty()) {
      *error = std::string(name) + " given twice";
      return false;
    }
    *value = std::string(argument.substr(option.size() + 1));
  }
  return true;
}

}  // namespace

bool TakeBenchOptions(int& argc, char** argv, BenchOptions* options, std::string* error) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--check") == 0) {
      options->check = true;
      continue;
    }
    if (std::strcmp(argv[i], "--quiet") == 0) {
      options->quiet = true;
      continue;
    }
    if (std::strcmp(argv[i], "--close-wait") == 0) {
      char* end = nullptr;
      const long seconds = i + 1 < argc ? std::strtol(argv[i + 1], &end, 10) : -1;
      if (i + 1 >= argc || end == argv[i + 1] || *end != '\0' || seconds < 0 || seconds > 3600) {
        *error = "--close-wait needs a number of seconds from 0 to 3600";
        return false;
      }
      options->closeWait = static_cast<int>(seconds);
      ++i;
      continue;
    }
    if (std::strcmp(argv[i], "--pane-lines") == 0) {
      char* end = nullptr;
      const long lines = i + 1 < argc ? std::strtol(argv[i + 1], &end, 10) : -1;
      if (i + 1 >= argc || end == argv[i + 1] || *end != '\0' || lines < 1 || lines > 10'000'000) {
        *error = "--pane-lines needs a number of lines from 1 to 10000000";
        return false;
      }
      options->paneLines = static_cast<int>(lines);
      ++i;
      continue;
    }
    bool matched = false;
    if (!TakeValue(argc, argv, i, "--check-log", &options->checkLog, &matched, error)) {
      return false;
    }
    if (matched) {
      options->check = true;  // a log of the checks turns them on
      continue;
    }
    if (!TakeValue(argc, argv, i, "--script", &options->script, &matched, error)) return false;
    if (matched) continue;
    if (!TakeValue(argc, argv, i, "--crash-report", &options->crashReport, &matched, error)) {
      return false;
    }
    if (matched) continue;
    if (!TakeValue(argc, argv, i, "--output-log", &options->outputLog, &matched, error)) {
      return false;
    }
    if (matched) continue;
    argv[kept++] = argv[i];
  }
  argc = kept;
  argv[argc] = nullptr;
  return true;
}

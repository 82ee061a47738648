// One script carried out in a window of its own, offscreen, in this process: what `--script`
// does, and what the validation suite does for each scenario with --in-process.
#pragma once

#include <QString>
#include <ostream>
#include <string>

// Exit statuses of a script run.
inline constexpr int kScriptPassed = 0;
inline constexpr int kRuleBroken = 1;
inline constexpr int kStepFailed = 2;

struct ScriptSessionOptions {
  bool check = false;
  std::string checkLog;  // empty: none
  bool echo = true;      // the panes' lines to out and err
  int closeWaitSeconds = 10;
};

// Needs the application object. Carries out the script, writes each step, the panes' lines, what
// failed and the contract summary, and gives the exit status. A script that cannot be read as
// steps gives kStepFailed with *usage saying why (nothing is run).
int RunScriptSession(const QString& script, const ScriptSessionOptions& options, std::ostream& out,
                     std::ostream& err, std::string* usage);

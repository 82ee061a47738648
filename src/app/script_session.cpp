#include "app/script_session.h"

#include <QApplication>
#include <QTimer>

#include "binding/contract_checker.h"
#include "window/Unit1.h"
#include "window/crash_panes.h"
#include "window/script_runner.h"

int RunScriptSession(const QString& script, const ScriptSessionOptions& options, std::ostream& out,
                     std::ostream& err, std::string* usage) {
  binding::contract::ContractChecker& checker = binding::contract::Program();
  if (options.check) {
    binding::contract::Enable();
    checker.ResetForTest();  // a session's summary is its own
    std::string error;
    if (!options.checkLog.empty() && !checker.OpenLog(options.checkLog, &error)) {
      *usage = "cannot write the log " + options.checkLog + ": " + error;
      return kStepFailed;
    }
  }
  TForm1 window;  // becomes Form1 and runs FormCreate
  KeepPaneLinesForCrashReport(window);
  window.show();  // runs FormShow
  ScriptRunner runner(window, out, err, options.echo);
  runner.SetCloseWaitSeconds(options.closeWaitSeconds);
  std::string error;
  if (!runner.Parse(script, &error)) {
    *usage = error + "\nthe steps:\n" + ScriptRunner::Language();
    checker.CloseLog();
    return kStepFailed;
  }
  bool passed = true;
  QTimer::singleShot(0, &window, [&] {
    passed = runner.Run();
    passed = runner.CloseWindow() && passed;
  });
  QApplication::exec();
  // The log is closed, and the summary made, once the window has closed: a breach during the
  // close counts too.
  std::string logError;
  if (options.check && !checker.CloseLog(&logError)) passed = false;
  out.flush();
  err.flush();
  if (!runner.LastError().empty()) out << "script: " << runner.LastError() << "\n";
  if (!logError.empty() && runner.LastError().find(logError) == std::string::npos) {
    out << "script: " << logError << "\n";
  }
  if (options.check) out << checker.Summary();
  out.flush();
  if (!passed) return kStepFailed;
  if (options.check && checker.BreachCount() != 0) return kRuleBroken;
  return kScriptPassed;
}

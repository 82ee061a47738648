// The test bench: creates the main window and runs the event loop until it closes. With --script
// it carries out the script's steps offscreen instead and ends.
#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/command_line.h"
#include "app/script_session.h"
#include "app/validation.h"
#include "binding/attachment.h"
#include "binding/contract_checker.h"
#include "platform/crash_report.h"
#include "window/Unit1.h"
#include "window/crash_panes.h"
#include "window/output_log.h"

namespace {

// The window is laid out for Tahoma. Where the system has no font of that name, a free font of
// the same name and metrics that a package may have put outside the font path is loaded.
void ProvideDesignFont() {
  if (QFontDatabase::families().contains(QStringLiteral("Tahoma"))) return;
  for (const char* path :
       {"/usr/share/wine/fonts/tahoma.ttf", "/usr/share/fonts/truetype/tahoma.ttf"}) {
    if (QFile::exists(QString::fromLatin1(path))) {
      QFontDatabase::addApplicationFont(QString::fromLatin1(path));
      return;
    }
  }
}

int UsageError(const std::string& reason) {
  std::cerr << "cx_start: " << reason << "\n" << kUsage;
  return kStepFailed;
}

}  // namespace

int main(int argc, char** argv) {
  if (ValidationAsked(argc, argv)) {
    const int status = RunValidation(argc, argv);
    // A library loaded in this process (--in-process) may have threads of its own still running.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  BenchOptions options;
  std::string error;
  if (!TakeBenchOptions(argc, argv, &options, &error)) return UsageError(error);
  if (!platform::crash::Install("cx_start", options.crashReport, &error)) return UsageError(error);
  const bool scripted = !options.script.empty();
  if (options.quiet && !scripted) return UsageError("--quiet goes with --script");
  if (options.paneLines > 0) OutputPane::SetDefaultLineLimit(options.paneLines);
  if (!options.outputLog.empty() && !ProgramOutputLog().Open(options.outputLog, &error)) {
    return UsageError("cannot write the output log " + options.outputLog + ": " + error);
  }
  // A script runs where there may be no display at all.
  if (scripted) qputenv("QT_QPA_PLATFORM", "offscreen");

  int result = 0;
  {
    QApplication application(argc, argv);
    if (argc > 1) return UsageError(std::string("unknown option ") + argv[1]);
    ProvideDesignFont();
    if (scripted) {
      QFile file(QString::fromLocal8Bit(options.script));
      if (!file.open(QIODevice::ReadOnly)) {
        return UsageError("cannot read the script " + options.script + ": " +
                          file.errorString().toStdString());
      }
      ScriptSessionOptions session;
      session.check = options.check;
      session.checkLog = options.checkLog;
      session.echo = !options.quiet;
      session.closeWaitSeconds = options.closeWait;
      std::string usage;
      result = RunScriptSession(QString::fromLocal8Bit(file.readAll()), session, std::cout,
                                std::cerr, &usage);
      if (!usage.empty()) return UsageError(options.script + ", " + usage);
    } else {
      if (options.check) {
        binding::contract::Enable();
        if (!options.checkLog.empty() &&
            !binding::contract::Program().OpenLog(options.checkLog, &error)) {
          return UsageError("cannot write the log " + options.checkLog + ": " + error);
        }
      }
      TForm1 window;  // becomes Form1 and runs FormCreate
      KeepPaneLinesForCrashReport(window);
      window.show();  // runs FormShow
      result = application.exec();
    }
  }
  if (options.check) binding::contract::Program().CloseLog();
  ProgramOutputLog().Close();
  // A library still loaded may have threads of its own running on; the program's static objects
  // must not be torn down under them, nor its code released. Its own end comes with the
  // process's.
  if (binding::Simulator().Handle() != nullptr || binding::Simulator().ReleasePending()) {
    std::fflush(nullptr);
    std::_Exit(result);
  }
  return result;
}

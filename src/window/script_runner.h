// Drives the window from a script, as a person would press its buttons and type its commands: the
// way a simulator library's own CI runs the bench.
//
//   ScriptRunner runner(window, std::cout, std::cerr);
//   if (!runner.Parse(text, &error)) ...   // every line understood, or the first that is not
//   runner.Run();                          // false, with LastError(), when a step failed
//
// One step a line; blank lines and lines beginning with '#' are skipped. The steps are listed in
// one table (script_runner.cpp), which Parse, Run and Language() read. A step fails when it
// cannot be carried out, when what it asked of the library failed (a call whose result is looked
// at returned other than 0, unless the library had asked to be unloaded during it; the bench
// answered with a "DError:" or an "... ignored" line; an error box opened) or when its check does
// not hold. A step written after "! " must fail: it then
// passes, and fails when it succeeds.
//
// While the script runs, every line the two panes get is written as it arrives: the standard
// output pane's to out, the standard error pane's to err, control characters (a tab aside) as
// \xNN. Dialogs that the steps do not answer are cancelled.
#pragma once

#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "binding/contract_checker.h"
#include "window/dialogs.h"

class TForm1;

class ScriptRunner : private DialogSeam, private binding::contract::CallListener {
 public:
  struct Verb;
  struct Step {
    int line = 0;
    const Verb* verb = nullptr;
    QString argument;       // the text after the verb, as the verb takes it
    QStringList words;      // the argument split at blanks, for the checks
    bool mustFail = false;  // written after "! "
  };

  // echo: write the panes' lines to out and err as they arrive.
  ScriptRunner(TForm1& window, std::ostream& out, std::ostream& err, bool echo = true);
  ~ScriptRunner() override;
  ScriptRunner(const ScriptRunner&) = delete;
  ScriptRunner& operator=(const ScriptRunner&) = delete;

  // Reads the script's text. False, naming the line, when a line is not a step.
  bool Parse(const QString& text, std::string* error);
  // Carries out the steps in order, each written to out before it is done. False at the first
  // step that failed; LastError says where and why.
  bool Run();
  const std::string& LastError() const { return error_; }
  // Closes the window after the steps, unless a close (Quit's) waits already, and lets that close
  // wait for the library a bounded time; then a second request ends it at once, leaving the
  // library loaded. False, with LastError, when it came to that.
  bool CloseWindow();
  void SetCloseWaitSeconds(int seconds) { closeWaitSeconds_ = seconds; }

  // The script language, one line a step, from the table of steps.
  static std::string Language();

  // The steps' carrying out, each as the table names it (public for the table).
  bool Attach(const Step& step);
  bool PressButton(const Step& step);
  bool StartLoader(const Step& step);
  bool LoadFile(const Step& step);
  bool TypeVector(const Step& step);
  bool TypeCommand(const Step& step);
  bool Wait(const Step& step);
  bool SetBreakpoint(const Step& step);
  bool Send(const Step& step);
  bool PollRunning(const Step& step);
  bool CheckVectors(const Step& step);
  bool ExpectLine(const Step& step);
  bool ExpectValue(const Step& step);
  bool ExpectLength(const Step& step);

 private:
  // Why the step that runs now failed, in the order found (empty: it did not).
  void Failed(const std::string& why);
  bool CarryOut(const Step& step);
  bool WaitForBackgroundEnd(double seconds);
  void ProcessEvents();
  void PauseBriefly();
  void TakeLines(bool standardError, const QString& lines);
  std::string LibraryErrorLine() const;

  // CallListener: the calls loader threads begin, and what the step's calls returned (any
  // thread; only the window's results count).
  void Began(binding::EntryPoint entry) override;
  void Returned(binding::EntryPoint entry, const binding::contract::CallArgument& argument,
                const binding::contract::CallResult& result) override;

  // DialogSeam: the steps' answers, and boxes written out.
  std::optional<QString> ChooseFile(QWidget* parent, const FileDialogSpec& spec) override;
  // A script saves nothing: every save dialog is cancelled.
  std::optional<QString> ChooseSaveFile(QWidget* parent, const FileDialogSpec& spec) override;
  bool AskReplace(QWidget* parent, const QString& fileName) override;
  void ShowAbortBox(QWidget* parent, const QString& text) override;
  void ShowErrorBox(QWidget* parent, const QString& text) override;

  TForm1& window_;
  std::ostream& out_;
  std::ostream& err_;
  bool echo_;
  std::vector<Step> steps_;
  std::optional<QString> nextFile_;
  bool aborted_ = false;               // the abort box: the window closes
  std::vector<std::string> failures_;  // of the step that runs now
  int closeWaitSeconds_ = 10;
  bool judgeResults_ = true;
  std::atomic<int> loaderCallsBegun_{0};  // calls begun on threads other than the window's // off
                                          // while a step's call result is only shown
  std::string lastLibraryError_;          // the last standard-error line that was not the bench's
  std::string error_;

  // The background run that the last "bg_run" or "bg_resume" started, until a wait has seen it
  // begin: the line of its step, and the library's reports of runs begun and ended before it.
  struct AwaitedRun {
    int line;
    std::uint64_t startsBefore, endsBefore;
  };
  std::optional<AwaitedRun> awaited_;
  int stepLine_ = 0;
  std::uint64_t startsAtStep_ = 0, endsAtStep_ = 0;
};

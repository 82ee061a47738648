// Drives the window from a script, as a person would press its buttons and type its commands: the
// way a simulator library's own CI runs the bench.
//
//   ScriptRunner runner(window, std::cout);
//   if (!runner.Parse(text, &error)) ...   // every line understood, or the first that is not
//   runner.Run();                          // false, with LastError(), when a step failed
//
// The language, one step a line; blank lines and lines beginning with '#' are skipped:
//
//   attach [PATH]      Attach/Init, the library dialog answered with PATH (cancelled without); a
//                      PATH that cannot be loaded fails the step
//   load FILE          Load file, FILE chosen in its dialog
//   internal           Internal array
//   vector NAME        NAME typed into the field of the vector to monitor
//   command TEXT       TEXT typed into the command box, then Return
//   bg_run, bg_halt, bg_resume
//   wait [SECONDS]     until the background run has ended (asked with "bg"); 60 s unless given;
//                      fails at once when the library lacks Corvex_running
//   plots, vecs, getvec  Get plots, Get vecs, GetVec
//   detach             Detach
//   quit               Quit; the script ends here
//
// Dialogs that the steps do not answer are cancelled. A message box is written to the output and
// fails its step.
#pragma once

#include <QString>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "window/dialogs.h"

class TForm1;

class ScriptRunner : private DialogSeam {
 public:
  ScriptRunner(TForm1& window, std::ostream& out);
  ~ScriptRunner() override;
  ScriptRunner(const ScriptRunner&) = delete;
  ScriptRunner& operator=(const ScriptRunner&) = delete;

  // Reads the script's text. False, naming the line, when a line is not a step.
  bool Parse(const QString& text, std::string* error);
  // Carries out the steps in order, each written to the output before it is done. False when a
  // step could not be carried out (the library not attached, a wait that ran out, the window
  // closed by an error box); LastError says why.
  bool Run();
  const std::string& LastError() const { return error_; }
  // Closes the window after the steps, unless a close (Quit's) waits already, and lets that close
  // wait for the library a bounded time; then a second request ends it at once, leaving the
  // library loaded. False, with LastError, when it came to that.
  bool CloseWindow();

 private:
  struct Step {
    int line;
    QString verb;
    QString argument;
  };

  bool Carry(const Step& step);
  bool WaitForBackgroundEnd(double seconds);
  void ProcessEvents();

  // DialogSeam: the steps' answers, and boxes written out.
  std::optional<QString> ChooseFile(QWidget* parent, const FileDialogSpec& spec) override;
  // A script saves nothing: every save dialog is cancelled.
  std::optional<QString> ChooseSaveFile(QWidget* parent, const FileDialogSpec& spec) override;
  bool AskReplace(QWidget* parent, const QString& fileName) override;
  void ShowAbortBox(QWidget* parent, const QString& text) override;
  void ShowErrorBox(QWidget* parent, const QString& text) override;

  TForm1& window_;
  std::ostream& out_;
  std::vector<Step> steps_;
  std::optional<QString> nextFile_;
  bool aborted_ = false;  // the abort box: the window closes
  bool failed_ = false;   // an error box
  std::string error_;
};

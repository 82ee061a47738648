// The file dialogs and message boxes of the window, behind a seam that tests answer.
#pragma once

#include <QString>
#include <optional>

class QWidget;

// One open-file dialog as the window designs it. The filter is written as pairs of
// "description|patterns" joined by "|", patterns separated by ";".
struct FileDialogSpec {
  QString title;
  QString fileName;
  QString defaultExtension;
  QString filter;
  QString initialDirectory;
};

class DialogSeam {
 public:
  virtual ~DialogSeam() = default;
  // The chosen file's full name, or nothing when the user cancels. The dialog's default
  // extension is added only to a name that has none and names no file as it stands.
  std::optional<QString> OpenFile(QWidget* parent, const FileDialogSpec& spec);
  // A save-file dialog: the name to write, the default extension added as for OpenFile, or
  // nothing when the user cancels. The dialog asks about replacing the file it was given; when
  // the extension makes the name one of a file that exists, the user is asked about that one,
  // and No counts as Cancel.
  std::optional<QString> SaveFile(QWidget* parent, const FileDialogSpec& spec);
  // The file's full name as the user chose it, or nothing for Cancel.
  virtual std::optional<QString> ChooseFile(QWidget* parent, const FileDialogSpec& spec) = 0;
  virtual std::optional<QString> ChooseSaveFile(QWidget* parent, const FileDialogSpec& spec) = 0;
  // Whether the existing file may be replaced: a modal question, No unless the user says Yes.
  virtual bool AskReplace(QWidget* parent, const QString& fileName) = 0;
  // A modal error box with the text and a single Abort button.
  virtual void ShowAbortBox(QWidget* parent, const QString& text) = 0;
  // The general error report for an error that escapes a handler: a modal error box.
  virtual void ShowErrorBox(QWidget* parent, const QString& text) = 0;
};

// The dialogs in use: the real ones unless a test has put its own in place.
DialogSeam& Dialogs();
// Test hook: replaces the dialogs (null restores the real ones). Not owned.
void SetDialogsForTest(DialogSeam* dialogs);

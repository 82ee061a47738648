// The harness of the window tests: dialogs answered by the test, and a fresh, shown main window
// per test whose program directory (and so its settings file) is a temporary directory.
//
//   TEST_F(WindowTest, Something) {
//     dialogs.AnswerNextFile(std::nullopt);  // the next file dialog is cancelled
//     Press(form().Button1);
//     EXPECT_EQ(StderrLines(), ...);
//   }
//
// Every test starts detached; the attachment is reset before and after it.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "binding/attachment.h"
#include "window/Unit1.h"
#include "window/dialogs.h"

// Test output shows texts as texts.
inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}

// Answers the file dialogs from a queue and records every dialog and box it was asked to show.
class ScriptedDialogs : public DialogSeam {
 public:
  // The answer of the next file dialog: the chosen file's full name, or nothing for Cancel. A
  // dialog with no answer queued is cancelled. whileOpen runs while the dialog is open, before it
  // answers, as things happen on other threads while a person picks a file.
  void AnswerNextFile(const std::optional<QString>& answer, std::function<void()> whileOpen = {}) {
    answers_.push_back({!answer.has_value(), answer.value_or(QString()), std::move(whileOpen)});
  }
  // The answer to the next question whether to replace a file; one with no answer queued is No.
  void AnswerNextReplace(bool replace) { replaceAnswers_.push_back(replace); }
  std::size_t UnusedAnswers() const { return answers_.size() + replaceAnswers_.size(); }

  std::optional<QString> ChooseFile(QWidget* /*parent*/,
                                    const FileDialogSpec& dialogDesign) override {
    fileDialogs.push_back(dialogDesign);
    if (answers_.empty()) return std::nullopt;
    const Answer answer = answers_.front();
    answers_.pop_front();
    if (answer.whileOpen) answer.whileOpen();
    if (answer.cancelled) return std::nullopt;
    return answer.file;
  }
  // Save dialogs take their answers from the same queue.
  std::optional<QString> ChooseSaveFile(QWidget* parent,
                                        const FileDialogSpec& dialogDesign) override {
    return ChooseFile(parent, dialogDesign);
  }
  bool AskReplace(QWidget* /*parent*/, const QString& fileName) override {
    replaceQuestions.append(fileName);
    if (replaceAnswers_.empty()) return false;
    const bool answer = replaceAnswers_.front();
    replaceAnswers_.pop_front();
    return answer;
  }
  void ShowAbortBox(QWidget* /*parent*/, const QString& text) override { abortBoxes.append(text); }
  void ShowErrorBox(QWidget* /*parent*/, const QString& text) override { errorBoxes.append(text); }

  std::vector<FileDialogSpec> fileDialogs;  // every file dialog shown, as it was shown
  QStringList abortBoxes;                   // texts of the "Abort" boxes
  QStringList errorBoxes;                   // texts of the general error report
  QStringList replaceQuestions;             // the files the user was asked to replace

 private:
  // Kept apart from std::optional: copying an optional QString trips a false warning of GCC 12.
  struct Answer {
    bool cancelled;
    QString file;
    std::function<void()> whileOpen;
  };
  std::deque<Answer> answers_;
  std::deque<bool> replaceAnswers_;
};

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(programDir_.isValid());
    binding::ResetAttachmentForTest();
    SetDialogsForTest(&dialogs);
    OpenWindow();
  }

  void TearDown() override {
    window_.reset();
    SetDialogsForTest(nullptr);
    binding::ResetAttachmentForTest();
    EXPECT_EQ(dialogs.UnusedAnswers(), 0u) << "dialog answers queued but never asked for";
  }

  // Replaces the window with a fresh one, which reads the settings file anew when shown.
  void OpenWindow() {
    window_.reset();
    window_ = std::make_unique<TForm1>();
    window_->SetProgramDirForTest(ProgramDir());
    window_->show();
  }

  TForm1& form() { return *window_; }

  // The program directory of the window, with its trailing separator.
  QString ProgramDir() const { return programDir_.path() + QLatin1Char('/'); }
  QString SettingsPath() const { return ProgramDir() + QStringLiteral("cx_start64.ini"); }
  void WriteSettingsFile(const QByteArray& text) {
    QFile file(SettingsPath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(text), text.size());
  }
  // The settings file's text, or nothing when there is no such file.
  std::optional<QByteArray> ReadSettingsFile() const {
    QFile file(SettingsPath());
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    return file.readAll();
  }
  // The stored library path as the window holds it now.
  std::string StoredLibraryPath() const {
    return window_->SettingsFile ? window_->SettingsFile->ReadString("corvex.dll", "Path") : "";
  }

  // Presses a button as a click does.
  static void Press(QPushButton* button) { button->click(); }

  // Runs the event loop until done() holds, for at most limitMs (thirty seconds unless given: a
  // loaded machine, a sanitizer build); whether it holds then.
  template <typename Done>
  static bool RunUntil(Done done, int limitMs = 30000) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < limitMs) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return done();
  }
  // The limit of a wait that spans a whole background run of the bundled simulator or a whole
  // flood of lines: a thread sanitizer build on a loaded machine takes minutes for either.
  static constexpr int kWholeRunMs = 300000;

  // The panes' lines once every posted text has been shown.
  QStringList StdoutLines() {
    window_->DrainAllPostedTexts();
    return window_->Memo1->Lines();
  }
  QStringList StderrLines() {
    window_->DrainAllPostedTexts();
    return window_->Memo2->Lines();
  }
  // The lines appended so far, without the pane's initial empty line.
  QStringList AppendedStdout() { return StdoutLines().mid(1); }
  QStringList AppendedStderr() { return StderrLines().mid(1); }

  ScriptedDialogs dialogs;

 private:
  QTemporaryDir programDir_;
  std::unique_ptr<TForm1> window_;
};

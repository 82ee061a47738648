#include "window/dialogs.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QStringList>

#include "window/file_names.h"

namespace {

// A file dialog as designed: the name the user chose, or nothing for Cancel.
std::optional<QString> RunFileDialog(QWidget* parent, const FileDialogSpec& dialogDesign,
                                     QFileDialog::AcceptMode mode) {
  QFileDialog dialog(parent, dialogDesign.title, dialogDesign.initialDirectory,
                     ToolkitFileFilter(dialogDesign.filter));
  dialog.setAcceptMode(mode);
  // The designed open dialogs do not insist that the file exists: a name typed by hand is
  // handed back as it is, and the handler's own load or read decides what becomes of it.
  if (mode == QFileDialog::AcceptOpen) dialog.setFileMode(QFileDialog::AnyFile);
  if (!dialogDesign.fileName.isEmpty()) dialog.selectFile(dialogDesign.fileName);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty()) return std::nullopt;
  return chosen.first();
}

class ToolkitDialogs : public DialogSeam {
 public:
  std::optional<QString> ChooseFile(QWidget* parent, const FileDialogSpec& dialogDesign) override {
    return RunFileDialog(parent, dialogDesign, QFileDialog::AcceptOpen);
  }

  std::optional<QString> ChooseSaveFile(QWidget* parent,
                                        const FileDialogSpec& dialogDesign) override {
    return RunFileDialog(parent, dialogDesign, QFileDialog::AcceptSave);
  }

  bool AskReplace(QWidget* parent, const QString& fileName) override {
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Replace?"),
                    QStringLiteral("%1 already exists.\nDo you want to replace it?").arg(fileName),
                    QMessageBox::Yes | QMessageBox::No, parent);
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
  }

  void ShowAbortBox(QWidget* parent, const QString& text) override {
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"), text, QMessageBox::Abort,
                    parent);
    box.exec();
  }

  void ShowErrorBox(QWidget* parent, const QString& text) override {
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"), text, QMessageBox::Ok, parent);
    box.exec();
  }
};

DialogSeam* testDialogs = nullptr;

}  // namespace

std::optional<QString> DialogSeam::OpenFile(QWidget* parent, const FileDialogSpec& spec) {
  const std::optional<QString> chosen = ChooseFile(parent, spec);
  if (!chosen) return std::nullopt;
  return WithDefaultExtension(*chosen, spec.defaultExtension);
}

std::optional<QString> DialogSeam::SaveFile(QWidget* parent, const FileDialogSpec& spec) {
  const std::optional<QString> chosen = ChooseSaveFile(parent, spec);
  if (!chosen) return std::nullopt;
  const QString fileName = WithDefaultExtension(*chosen, spec.defaultExtension);
  if (fileName != *chosen && QFileInfo::exists(fileName) && !AskReplace(parent, fileName)) {
    return std::nullopt;
  }
  return fileName;
}

DialogSeam& Dialogs() {
  static ToolkitDialogs toolkitDialogs;
  return testDialogs != nullptr ? *testDialogs : toolkitDialogs;
}

void SetDialogsForTest(DialogSeam* dialogs) { testDialogs = dialogs; }

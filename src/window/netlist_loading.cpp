// Netlist loading: Load file, Source file and Internal array.
#include "window/netlist_loading.h"

#include <QFile>
#include <string>

#include "binding/attachment.h"
#include "platform/thread_role.h"
#include "window/Unit1.h"
#include "window/file_names.h"
#include "window/library_calls.h"

namespace {

constexpr char kLoadIgnored[] = "DError: Load File ignored!";
constexpr char kInputSection[] = "Input";
constexpr char kFileKey[] = "File";

// The built-in RC circuit; its title line is spelled "titel".
constexpr std::string_view kInternalCircuit[] = {
    "titel: circuit via char array",
    "V1 1 0 1",
    "R1 1 2 1",
    "C1 2 0 1 ic=0",
    ".tran 10u 3 uic",
    "V2 11 0 EXTERNAL 2",
    ".end",
};

std::string Narrow(const QString& text) { return text.toLocal8Bit().toStdString(); }

}  // namespace

std::optional<netlist::NetlistLines> ReadChosenNetlist(TForm1& form, const QString& fileName) {
  CX_WINDOW_THREAD_ONLY();
  netlist::FileContents contents =
      netlist::ReadWholeFile(QFile::encodeName(fileName).toStdString());
  if (!contents.failure.empty()) {
    throw HandlerError("Cannot read the file \"" + Narrow(fileName) + "\": " + contents.failure);
  }
  netlist::NetlistLines lines(std::move(contents.bytes));
  if (lines.ByteOrderMarkRemoved()) {
    form.AppendToStderr("DWarning: UTF-8 byte-order mark removed from line 1 of " +
                        Narrow(fileName));
  }
  if (const std::optional<std::size_t> index = netlist::FindLineWithNul(lines.Lines())) {
    form.AppendToStderr("DError: NUL byte in line " + std::to_string(*index + 1) + " of " +
                        Narrow(fileName));
    form.AppendToStderr(kLoadIgnored);
    return std::nullopt;
  }
  return lines;
}

std::string StoredNetlistFile(const TForm1& form) {
  return form.SettingsFile->ReadString(kInputSection, kFileKey);
}

void RememberNetlistFile(TForm1& form, const QString& fileName) {
  form.SettingsFile->WriteString(kInputSection, kFileKey, Narrow(fileName));
}

std::optional<QString> ChooseNetlistFile(TForm1& form) {
  CX_WINDOW_THREAD_ONLY();
  form.OpenDialog1.initialDirectory =
      DirectoryPart(QString::fromLocal8Bit(StoredNetlistFile(form)));
  std::optional<QString> chosen = Dialogs().OpenFile(&form, form.OpenDialog1);
  // The library may have been detached while the dialog was open.
  if (!chosen || !binding::RequireAttached()) return std::nullopt;
  binding::Command(netlist::SourcePathCommand(*chosen));  // result not examined
  return chosen;
}

void TForm1::Button10Click() {
  CX_WINDOW_THREAD_ONLY();
  if (!binding::RequireAttached()) return;
  const std::optional<QString> chosen = ChooseNetlistFile(*this);
  if (!chosen) return;
  const QString& fileName = *chosen;

  // Remembered before the file is read: a refused or unreadable file is still remembered.
  RememberNetlistFile(*this, fileName);

  // The lines are kept in memory for the call only; the hidden Memo3 is not filled with them.
  const std::optional<netlist::NetlistLines> lines = ReadChosenNetlist(*this, fileName);
  if (!lines) return;
  if (const std::optional<std::string> command = netlist::FindRefusedCommand(lines->Lines())) {
    AppendToStderr("DError: command " + *command + " found in .control section.");
    AppendToStderr(kLoadIgnored);
    return;
  }
  netlist::carray array(lines->Lines());
  library_calls::BusyIndicator busy(Panel1);  // red for the call, green again at the end
  const int result = binding::Circ(array.Data());
  array.Free();
  binding::DetachOnFailure(result);
}

void TForm1::Button2Click() {
  CX_WINDOW_THREAD_ONLY();
  if (!binding::RequireAttached()) return;
  binding::DetachOnFailure(binding::Command(netlist::SourceCommand(StoredNetlistFile(*this))));
}

void TForm1::Button6Click() {
  CX_WINDOW_THREAD_ONLY();
  if (!binding::RequireAttached()) return;
  netlist::carray array(
      std::vector<std::string_view>(std::begin(kInternalCircuit), std::end(kInternalCircuit)));
  const int result = binding::Circ(array.Data());
  binding::DetachOnFailure(result);
  array.Free();
}

// Command entry and simulation control: the command box, the background run, halt and resume
// buttons, the background query, Clear output, Set Bkpt and CM File Path.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <optional>

#include "binding/attachment.h"
#include "platform/thread_role.h"
#include "window/Unit1.h"
#include "window/file_names.h"
#include "window/library_calls.h"
#include "window/number_text.h"

using binding::EntryPoint;

namespace {

// Key code 13 of the designed platform covers both the main Return key and the keypad's Enter.
bool IsReturnKey(int key) { return key == Qt::Key_Return || key == Qt::Key_Enter; }

// The history entry the box reports as selected: the one picked from the list, as long as the
// text field still shows it. The toolkit keeps its index when the user edits the text after
// picking; the text typed over it is then what the user means.
int SelectedHistoryItem(const QComboBox* box) {
  const int index = box->currentIndex();
  if (index == -1 || box->currentText() != box->itemText(index)) return -1;
  return index;
}

// Sends a command with Panel1 red for the time of the call (used once the library was found
// attached).
void GuardedCommandCall(TForm1& form, const char* command) {
  library_calls::BusyIndicator busy(form.Panel1);
  binding::DetachOnFailure(binding::Command(command));
}

// bg_run, bg_halt and bg_resume: refused while nothing is attached, without touching Panel1.
void BackgroundCommand(TForm1& form, const char* command) {
  if (!binding::RequireAttached()) return;
  GuardedCommandCall(form, command);
}

}  // namespace

void TForm1::ComboBox3KeyDown(int key, Qt::KeyboardModifiers /*shift*/) {
  CX_WINDOW_THREAD_ONLY();
  // The modifiers are not looked at; the key is not consumed either way.
  if (!IsReturnKey(key)) return;
  library_calls::BusyIndicator busy(Panel1);  // also when nothing is attached
  const QString text = ComboBox3->currentText();
  // Every text joins the history: empty ones and repeats too.
  ComboBox3->addItem(text);
  const int selected = SelectedHistoryItem(ComboBox3);
  const QString command = selected != -1 ? ComboBox3->itemText(selected) : text;
  // Not attached: reported, and the result counts as 0.
  if (binding::RequireAttached()) {
    binding::DetachOnFailure(binding::Command(command.toLocal8Bit().toStdString()));
  }
  // Empty the text field; no entry stays selected for the next command. The items stay.
  ComboBox3->setCurrentIndex(-1);
  ComboBox3->clearEditText();
}

void TForm1::Button12Click() {
  CX_WINDOW_THREAD_ONLY();
  BackgroundCommand(*this, "bg_run");
}

void TForm1::Button13Click() {
  CX_WINDOW_THREAD_ONLY();
  BackgroundCommand(*this, "bg_halt");
}

void TForm1::Button14Click() {
  CX_WINDOW_THREAD_ONLY();
  BackgroundCommand(*this, "bg_resume");
}

void TForm1::Button11Click() {
  CX_WINDOW_THREAD_ONLY();
  if (!binding::RequireAttached()) return;
  const std::optional<bool> running = binding::Call<EntryPoint::Corvex_running>();
  if (!running) return;
  Button11->setText(*running ? QStringLiteral("bgT") : QStringLiteral("bgF"));
}

void TForm1::Button15Click() {
  CX_WINDOW_THREAD_ONLY();
  Memo1->ClearLines();
  Memo2->ClearLines();
  Label3->setText(QStringLiteral("Status") + QString(21, QLatin1Char(' ')));
  Label4->setText(QStringLiteral("Reference value") + QString(12, QLatin1Char(' ')));
}

void TForm1::Button16Click() {
  CX_WINDOW_THREAD_ONLY();
  if (!binding::RequireAttached()) return;
  const QString text = Editt->text();
  const std::optional<double> value = TextToFloat(text);
  if (!value) {
    throw HandlerError((QLatin1Char('"') + text + QStringLiteral("\" is an invalid float"))
                           .toLocal8Bit()
                           .toStdString());
  }
  if (*value <= 0) return;  // dropped without a message
  binding::Call<EntryPoint::Corvex_SetBkpt>(*value);
}

void TForm1::Button19Click() {
  CX_WINDOW_THREAD_ONLY();
  if (!binding::RequireAttached()) return;
  if (!binding::Simulator().Bound(EntryPoint::cxCM_Input_Path)) {
    AppendToStderr("DError: corvex_GetCMPath is not available");
    return;
  }
  const std::optional<QString> chosen = Dialogs().OpenFile(this, OpenDialog3);
  // The library may have been detached while the dialog was open.
  if (!chosen || !binding::RequireAttached()) return;
  // The directory keeps its trailing delimiter.
  std::string directory = DirectoryPart(*chosen).toLocal8Bit().toStdString();
  binding::Call<EntryPoint::cxCM_Input_Path>(directory.data());
}

// The plot and vector browser: Cur plot, Get plots, Get vecs and GetVec.
//
// What the library returns is read at once, right after the call, and copied. Each item of the
// two boxes keeps the bytes of its name as the library wrote them, so that the library gets
// exactly those bytes back whatever the narrow encoding makes of them on screen.
#include <QComboBox>
#include <QLabel>
#include <QStringList>
#include <optional>
#include <string>
#include <vector>

#include "binding/attachment.h"
#include "platform/thread_role.h"
#include "window/Unit1.h"

namespace {

using binding::EntryPoint;

// A string list carries no count: one that lacks its closing null cannot be told from a long
// one, so reading stops after this many entries.
constexpr int kMaxListEntries = 100000;
constexpr int kNameBytesRole = Qt::UserRole;

// Replaces the box's items and text with the names of the list, up to its null entry, in order,
// and selects the first one. What is appended to the standard-error pane when the list is empty
// or has no end within the bound is returned.
std::string FillFromList(QComboBox* box, char** list, const char* listName) {
  QStringList texts;
  std::vector<QByteArray> names;
  bool ended = false;
  for (int i = 0; i < kMaxListEntries; ++i) {
    if (list[i] == nullptr) {
      ended = true;
      break;
    }
    names.emplace_back(list[i]);
    texts.append(QString::fromLocal8Bit(names.back()));
  }
  box->clear();
  box->clearEditText();
  box->addItems(texts);
  for (int i = 0; i < box->count(); ++i) box->setItemData(i, names[i], kNameBytesRole);
  if (box->count() > 0) box->setCurrentIndex(0);  // shows the first name in the text field too
  if (!ended) {
    return std::string("DWarning: the list of ") + listName + " has no end within " +
           std::to_string(kMaxListEntries) + " names; only these are shown";
  }
  if (names.empty()) return std::string("DWarning: the list of ") + listName + " is empty";
  return {};
}

// The bytes of the name of the item selected in the box; nothing when no item is selected.
std::optional<std::string> SelectedName(const QComboBox* box) {
  const int index = box->currentIndex();
  if (index < 0) return std::nullopt;
  return box->itemData(index, kNameBytesRole).toByteArray().toStdString();
}

}  // namespace

void TForm1::Button7Click() {
  CX_WINDOW_THREAD_ONLY();
  // Looks at its entry point, not at LibraryAttached.
  if (!binding::Simulator().Bound(EntryPoint::Corvex_CurPlot)) {
    AppendToStderr("DError: no initialization");
    return;
  }
  const std::optional<char*> name = binding::Call<EntryPoint::Corvex_CurPlot>();
  if (!name) return;  // detached in between: reported by the call
  Label6->setText(*name != nullptr ? QString::fromLocal8Bit(*name) : QString());
}

void TForm1::Button9Click() {
  CX_WINDOW_THREAD_ONLY();
  if (!binding::RequireAttached()) return;
  const std::optional<char**> list = binding::Call<EntryPoint::Corvex_AllPlots>();
  if (!list) return;
  if (*list == nullptr) {
    AppendToStderr("DError: no plots availble so far");
    return;
  }
  // ComboBox2 keeps the vectors fetched earlier, whatever plot they came from.
  const std::string note = FillFromList(ComboBox1, *list, "plots");
  if (!note.empty()) AppendToStderr(note);
}

void TForm1::Button8Click() {
  CX_WINDOW_THREAD_ONLY();
  if (!binding::RequireAttached()) return;
  std::optional<std::string> plot = SelectedName(ComboBox1);
  if (!plot) {
    AppendToStderr("DError: no plot selected");
    return;
  }
  const std::optional<char**> list = binding::Call<EntryPoint::Corvex_AllVecs>(plot->data());
  if (!list) return;
  if (*list == nullptr) {
    AppendToStderr("DError: no vectors in plot");
    return;
  }
  const std::string note = FillFromList(ComboBox2, *list, "vectors");
  if (!note.empty()) AppendToStderr(note);
}

void TForm1::Button4Click() {
  CX_WINDOW_THREAD_ONLY();
  if (!binding::RequireAttached()) return;
  const std::optional<std::string> plot = SelectedName(ComboBox1);
  const std::optional<std::string> vector = SelectedName(ComboBox2);
  if (!plot || !vector) {
    AppendToStderr(!plot ? "DError: no plot selected" : "DError: no vector selected");
    return;
  }
  std::string qualified = *plot + "." + *vector;
  const std::optional<VectorData*> record =
      binding::Call<EntryPoint::cxGet_Vec_Info>(qualified.data());
  if (!record) return;
  Label5->setText(*record != nullptr ? QString::number((*record)->length)
                                     : QStringLiteral("vector not found"));
}

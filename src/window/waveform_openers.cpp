// The waveform window's openers: context menus on the browser's vector box and on the monitor's
// value label, and dragging a vector's name from the box onto a waveform window. They add no
// control to the window's layout.
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDrag>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPointer>

#include "binding/attachment.h"
#include "binding/library.h"
#include "binding/vector_monitor.h"
#include "window/Unit1.h"
#include "window/waveform_window.h"

namespace {

// The text of the box's selected item; nothing when no item is selected.
std::optional<std::string> SelectedItem(const QComboBox* box) {
  const int index = box->currentIndex();
  if (index < 0) return std::nullopt;
  return box->itemText(index).toLocal8Bit().toStdString();
}

// A menu of one action at a control, opened without waiting for it.
void PopUpOneAction(QWidget* owner, QWidget* at, const QPoint& position, const char* caption,
                    bool enabled, std::function<void()> action) {
  auto* menu = new QMenu(owner);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  QAction* item = menu->addAction(QString::fromUtf8(caption));
  item->setEnabled(enabled);
  QObject::connect(item, &QAction::triggered, owner, std::move(action));
  menu->popup(at->mapToGlobal(position));
}

// Dragging the selected text of the vector box's text field carries the selected vector with
// its plot, for a waveform window to take. A press elsewhere in the text selects as before.
class VectorDragStarter : public QObject {
 public:
  VectorDragStarter(QLineEdit* edit, std::function<QMimeData*()> data)
      : QObject(edit), edit_(edit), data_(std::move(data)) {
    edit->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::MouseButtonPress) {
      const auto* press = static_cast<QMouseEvent*>(event);
      const int at = edit_->cursorPositionAt(press->position().toPoint());
      const int from = edit_->selectionStart();
      armed_ = press->button() == Qt::LeftButton && edit_->hasSelectedText() && at >= from &&
               at <= from + static_cast<int>(edit_->selectedText().size());
      pressedAt_ = press->position().toPoint();
    } else if (event->type() == QEvent::MouseMove && armed_) {
      const auto* move = static_cast<QMouseEvent*>(event);
      if ((move->position().toPoint() - pressedAt_).manhattanLength() <
          QApplication::startDragDistance()) {
        return true;
      }
      armed_ = false;
      if (QMimeData* data = data_()) {
        auto* drag = new QDrag(edit_);
        drag->setMimeData(data);
        drag->exec(Qt::CopyAction);
      }
      return true;
    } else if (event->type() == QEvent::MouseButtonRelease) {
      armed_ = false;
    }
    return false;
  }

 private:
  QLineEdit* edit_;
  std::function<QMimeData*()> data_;
  bool armed_ = false;
  QPoint pressedAt_;
};

// Right clicks on the control (and on the text field of an editable box) ask for its menu.
void OnContextMenu(QWidget* control, const std::function<void(QWidget*, const QPoint&)>& show) {
  control->setContextMenuPolicy(Qt::CustomContextMenu);
  QObject::connect(control, &QWidget::customContextMenuRequested, control,
                   [control, show](const QPoint& position) { show(control, position); });
}

}  // namespace

void TForm1::ConnectWaveformOpeners() {
  auto plotMenu = [this](QWidget* at, const QPoint& position) {
    ComboBox2ContextMenu(at, position);
  };
  OnContextMenu(ComboBox2, plotMenu);
  OnContextMenu(ComboBox2->lineEdit(), plotMenu);
  OnContextMenu(Label9,
                [this](QWidget* at, const QPoint& position) { Label9ContextMenu(at, position); });
  new VectorDragStarter(ComboBox2->lineEdit(), [this]() -> QMimeData* {
    const std::optional<std::string> plot = SelectedItem(ComboBox1);
    const std::optional<std::string> vector = SelectedItem(ComboBox2);
    return plot && vector ? waveform::VectorMimeData(*plot, *vector) : nullptr;
  });
}

void TForm1::ComboBox2ContextMenu(QWidget* at, const QPoint& position) {
  // The vector as "GetVec" would name it: the selected plot, then the selected vector.
  const std::optional<std::string> plot = SelectedItem(ComboBox1);
  const std::optional<std::string> vector = SelectedItem(ComboBox2);
  auto* menu = new QMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  QAction* open = menu->addAction(QStringLiteral("Plot"));
  open->setEnabled(plot && vector);
  connect(open, &QAction::triggered, this, [this, plot, vector] {
    RunGuarded([&] {
      if (!binding::RequireAttached()) return;
      OpenWaveformWindow(this, *plot, *vector);
    });
  });
  // Into a window of the user's choice, among those that still read from the library.
  QMenu* add = menu->addMenu(QStringLiteral("Add to plot"));
  for (WaveformWindow* window : findChildren<WaveformWindow*>()) {
    if (window->Detached()) continue;
    QPointer<WaveformWindow> target(window);
    add->addAction(window->windowTitle(), this, [this, target, plot, vector] {
      RunGuarded([&] {
        if (!binding::RequireAttached() || target.isNull()) return;
        target->AddTrace(*plot, *vector);
        target->raise();
      });
    });
  }
  add->setEnabled(plot && vector && !add->isEmpty());
  menu->popup(at->mapToGlobal(position));
}

void TForm1::Label9ContextMenu(QWidget* at, const QPoint& position) {
  PopUpOneAction(this, at, position, "Plot live", binding::MonitoredIndex.load() >= 0, [this] {
    RunGuarded([&] {
      if (!binding::RequireAttached()) return;
      // The plot being produced is the library's current plot. The monitored vector and its
      // scale are named as the points name them, once the monitor has shown a point; before
      // that, the vector as typed into Edit3, and the scale as the window finds it.
      const char* plot = binding::Call<binding::EntryPoint::Corvex_CurPlot>().value_or(nullptr);
      const QString shown = Edit1->text();
      const std::string vector =
          (shown != QLatin1String(kMonitoredNameDesignText) ? shown : Edit3->text())
              .toLocal8Bit()
              .toStdString();
      const QString scale = Edit4->text();
      OpenWaveformWindow(this, plot != nullptr ? plot : "", vector,
                         scale != QLatin1String(kScaleNameDesignText)
                             ? scale.toLocal8Bit().toStdString()
                             : std::string());
    });
  });
}

#include "binding/window_port.h"

#include <atomic>

namespace binding {

namespace {
std::atomic<WindowPort*> mainWindow{nullptr};
}

void SetMainWindow(WindowPort* window) { mainWindow.store(window); }
WindowPort* MainWindow() { return mainWindow.load(); }

void AppendLine(bool toStdout, const std::string& line) {
  WindowPort* window = MainWindow();
  if (window == nullptr) return;
  if (window->IsWindowThread()) {
    if (toStdout) {
      window->AppendToStdout(line);
    } else {
      window->AppendToStderr(line);
    }
  } else {
    window->PostText(toStdout ? UM_PRINT : UM_ERRPRINT, line);
  }
}

}  // namespace binding

#include "binding/window_port.h"

#include <atomic>
#include <thread>

#include "platform/thread_role.h"

namespace binding {

namespace {
std::atomic<WindowPort*> mainWindow{nullptr};
std::atomic<int> windowUsers{0};
}  // namespace

void SetMainWindow(WindowPort* window) {
  // The thread that sets the main window is the window's thread.
  platform::SetWindowThread(window != nullptr);
  mainWindow.store(window);
  // Callbacks never wait for the window's thread, so the ones still using the old window are
  // about to finish.
  if (window == nullptr) {
    while (windowUsers.load() != 0) std::this_thread::yield();
  }
}

WindowPort* MainWindow() { return mainWindow.load(); }

MainWindowInUse::MainWindowInUse() {
  windowUsers.fetch_add(1);
  window_ = mainWindow.load();
}

MainWindowInUse::~MainWindowInUse() { windowUsers.fetch_sub(1); }

void AppendLine(bool toStdout, const std::string& line) {
  MainWindowInUse window;
  if (!window) return;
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

// What the binding needs from the main window, without knowing any widget.
//
// The window implements this interface; the callbacks reach it through MainWindow() or through
// the user-data value the library hands back. Methods marked "any thread" may be called from the
// simulator's threads and never wait for the window's thread; the others run on the window's
// thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace binding {

// The first private window message number, the value of the Windows headers' WM_USER (named
// apart from it: that one is a macro).
inline constexpr unsigned kFirstUserMessage = 1024;

// Every message that reaches the window from other threads, as one queue carries them.
enum WindowMessageNumber : unsigned {
  // The posted texts of the simulator's output.
  UM_PRINT = kFirstUserMessage + 1,      // text for the standard-output pane
  UM_ERRPRINT = kFirstUserMessage + 2,   // text for the standard-error pane
  UM_REFPRINT = kFirstUserMessage + 3,   // text for the reference-value label
  UM_STATPRINT = kFirstUserMessage + 4,  // text for the status label
  // Control changes asked for off the window's thread.
  UM_PANEL2 = kFirstUserMessage + 16,  // the colour of Panel2, as decimal text
  UM_STATUSERROR,                      // show "Error" in the status label
  UM_RELEASECHECK,                     // try the deferred library release
  UM_MONITOR,        // take the vector monitor's display changes waiting for the window
  UM_MONITOREDPLOT,  // the monitored plot's label, NUL, the followed vector's name
};

// Indicator colours as 0x00BBGGRR values.
inline constexpr std::uint32_t kColourGreen = 0x008000;
inline constexpr std::uint32_t kColourRed = 0x0000FF;
inline constexpr std::uint32_t kColourYellow = 0x00FFFF;

class WindowPort {
 public:
  virtual ~WindowPort() = default;

  // Any thread. Hands one copy of the text to the window's thread as the given message. False
  // only when the window can no longer receive it.
  virtual bool PostText(unsigned messageNumber, const std::string& text) = 0;

  // Window's thread: append the line directly to the standard-output / standard-error pane.
  virtual void AppendToStdout(const std::string& line) = 0;
  virtual void AppendToStderr(const std::string& line) = 0;

  // Any thread.
  virtual bool IsWindowThread() const = 0;
  // Any thread: colour Panel2; takes effect on the window's thread in the order asked for.
  virtual void SetBackgroundIndicator(std::uint32_t colour) = 0;
  // Any thread: show "Error" in the status label.
  virtual void ShowStatusError() = 0;
  // Any thread: a library release waits until no call is inside the library; ask the window's
  // thread to try it again.
  virtual void ScheduleReleaseCheck() = 0;

  // Vector monitor. Any thread; never waits for the window's thread.
  // The text of Edit3 as it stands, in the narrow encoding.
  virtual std::string WantedVectorName() const = 0;
  // The user's decimal separator, in the narrow encoding; the same for the window's whole life.
  virtual std::string_view DecimalSeparator() const = 0;
  // A new plot description: the plot's label and the vector followed in it, as the plot spells
  // it (empty when none is followed).
  virtual void ShowMonitoredPlot(const std::string& plotLabel, const std::string& vectorName) = 0;
  // Edit4; and Edit1, Label9 and Label10, the two labels repainted at once. Off the window's
  // thread only the latest of these changes that the window has not shown yet is kept.
  virtual void ShowScaleVectorName(const std::string& name) = 0;
  virtual void ShowMonitoredValues(const std::string& vectorName, const std::string& value,
                                   const std::string& scaleValue) = 0;
};

// The program-wide main window (Form1). Set by the window when it is created, and cleared by it
// before it goes: clearing waits until no callback is using the window any more.
void SetMainWindow(WindowPort* window);
WindowPort* MainWindow();

// Holds on to the main window for as long as it lives, so that the window is not destroyed under
// a callback that is using it on another thread. Null when there is no window.
class MainWindowInUse {
 public:
  MainWindowInUse();
  ~MainWindowInUse();
  MainWindowInUse(const MainWindowInUse&) = delete;
  MainWindowInUse& operator=(const MainWindowInUse&) = delete;
  WindowPort* operator->() const { return window_; }
  explicit operator bool() const { return window_ != nullptr; }
  WindowPort* get() const { return window_; }

 private:
  WindowPort* window_;
};

// Appends a line to a pane: directly on the window's thread, posted from any other thread.
void AppendLine(bool toStdout, const std::string& line);

}  // namespace binding

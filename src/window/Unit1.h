// The test bench's main window, TForm1, and the program-wide reference Form1.
//
// Every control is held under its designer name. The handlers are split over a few sources by
// what they do:
//   Unit1.cpp            the controls and the table of buttons, start-up, attach, detach, Quit
//   posted_text.cpp      texts and control changes that reach the window from other threads
//   command_control.cpp  the command box, bg_run, bg_halt, bg_resume, bg, Clear output, Set Bkpt
//                        and CM File Path
//   netlist_loading.cpp  Load file, Source file and Internal array
//   loader_threads.cpp   Source thread and Load thread, and their workers
//   plot_browser.cpp     Cur plot, Get plots, Get vecs and GetVec
//   library_calls.cpp    the busy indicator Panel1 around long calls into the library
//   dialogs.cpp, output_pane.cpp  the dialog seam that tests answer, the two output panes
//   script_runner.cpp    the script mode, pressing the buttons as a person would
//   waveform_openers.cpp the context menus that open waveform windows (waveform_window.cpp)
// The widget-free parts (file_names, netlist_text, settings_file, number_text,
// waveform_decimation) make up a library of their own that needs only QtCore.
#pragma once

#include <QRect>
#include <QString>
#include <QWidget>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "binding/window_port.h"
#include "platform/handover.h"
#include "platform/window_messages.h"
#include "window/dialogs.h"
#include "window/output_pane.h"
#include "window/settings_file.h"

class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

// A posted text: the message owns one copy of the text from the post until the receiving
// handler frees it.
using MessageCell = platform::WindowMessage;

// An error that escapes a handler; shown by the general error report.
class HandlerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TForm1 : public QWidget, public binding::WindowPort {
  Q_OBJECT

 public:
  explicit TForm1(QWidget* parent = nullptr);
  ~TForm1() override;

  // ---- Controls -------------------------------------------------------------------------------
  QPushButton *Button1, *Button2, *Button3, *Button4, *Button5, *Button6, *Button7;
  QPushButton *Button8, *Button9, *Button10, *Button11, *Button12, *Button13, *Button14;
  QPushButton *Button15, *Button16, *Button17, *Button18, *Button19;
  // Hidden 1x1 buttons that run the handlers of visible ones.
  QPushButton *Button20, *Button21, *Button22, *Button23, *Button24, *Button25, *Button26;
  QPushButton *Button27, *Button28;
  OutputPane *Memo1, *Memo2;
  QPlainTextEdit* Memo3;  // invisible line buffer for netlist files
  QComboBox *ComboBox1, *ComboBox2, *ComboBox3;
  QLineEdit *Edit1, *Edit3, *Edit4, *Editt;
  QLabel *Label1, *Label2, *Label3, *Label4, *Label5, *Label6, *Label7, *Label8, *Label9;
  QLabel* Label10;
  QFrame *Panel1, *Panel2;
  FileDialogSpec OpenDialog1, OpenDialog2, OpenDialog3;

  // The design texts of the monitor's two name fields, shown until a run names the vectors.
  static constexpr char kMonitoredNameDesignText[] = "vec. name";
  static constexpr char kScaleNameDesignText[] = "scale name";

  // ---- Settings -------------------------------------------------------------------------------
  QString ProgramDir;                         // the executable's directory, trailing separator
  std::unique_ptr<IniSettings> SettingsFile;  // read once at first show, written by Quit

  // ---- Handlers (window's thread) -------------------------------------------------------------
  void FormCreate();
  void FormShow();
  void Button1Click();   // Attach/Init
  void Button2Click();   // Source file
  void Button3Click();   // Quit
  void Button4Click();   // GetVec
  void Button5Click();   // Detach
  void Button6Click();   // Internal array
  void Button7Click();   // Cur plot
  void Button8Click();   // Get vecs
  void Button9Click();   // Get plots
  void Button10Click();  // Load file
  void Button11Click();  // bg
  void Button12Click();  // bg_run
  void Button13Click();  // bg_halt
  void Button14Click();  // bg_resume
  void Button15Click();  // Clear output
  void Button16Click();  // Set Bkpt
  void Button17Click();  // Source thread
  void Button18Click();  // Load thread
  void Button19Click();  // CM File Path
  void ComboBox3KeyDown(int key, Qt::KeyboardModifiers shift);
  // Context menus that open waveform windows (waveform_openers.cpp); at is the control clicked.
  void ComboBox2ContextMenu(QWidget* at, const QPoint& position);  // "Plot"
  void Label9ContextMenu(QWidget* at, const QPoint& position);     // "Plot live"

  // Handlers of the posted texts; each takes the cell and frees it.
  void OnPrint(MessageCell* cell);
  void OnErrPrint(MessageCell* cell);
  void OnRefPrint(MessageCell* cell);
  void OnStatPrint(MessageCell* cell);

  // Runs a handler; an error that escapes it is shown by the general error report, and the
  // window stays open and usable.
  void RunHandler(void (TForm1::*handler)());

  // Every button with where it lies, its caption, its short hint and the handler it runs, in
  // the order of their names. CreateControls makes the buttons from this table and
  // ConnectHandlers wires them. The command box's key handler is ComboBox3KeyDown.
  struct ButtonSpec {
    QPushButton* TForm1::*button;
    QRect geometry;  // one pixel square for the hidden duplicates
    const char* caption;
    const char* hint;  // none: no hint, or a long one set by FormShow
    void (TForm1::*handler)();
  };
  static const std::vector<ButtonSpec>& Buttons();

  // Test hook: the directory FormShow takes as ProgramDir instead of the executable's.
  void SetProgramDirForTest(const QString& directory) { programDirForTest_ = directory; }

  // Colours a panel (0x00BBGGRR) and repaints it at once; the colour a panel shows.
  static void SetPanelColour(QFrame* panel, std::uint32_t colour);
  static std::uint32_t PanelColour(const QFrame* panel);

  // Drains one slice of the posted texts now (tests; the event loop does it by itself). True when
  // texts are left for the next slice.
  bool DrainPostedTexts();
  // Drains slice after slice until nothing posted is left (tests and the script runner).
  void DrainAllPostedTexts();
  // The queue that carries texts and requests from other threads to this window.
  platform::WindowMessageQueue& Messages() { return messages_; }
  // The flood hold: bytes of output lines waiting for the window, and how many times a posting
  // thread was held back until the window drained some.
  std::int64_t WaitingLineBytes() const { return backlog_.bytes.load(); }
  std::uint64_t FloodHolds() const { return backlog_.holds.load(); }
  // Whether a close waits until nothing runs in the library (the window then closes by itself).
  bool CloseWaits() const { return closeWaiting_; }

  // ---- WindowPort -----------------------------------------------------------------------------
  bool PostText(unsigned messageNumber, const std::string& text) override;
  void AppendToStdout(const std::string& line) override;
  void AppendToStderr(const std::string& line) override;
  bool IsWindowThread() const override;
  void SetBackgroundIndicator(std::uint32_t colour) override;
  void ShowStatusError() override;
  void ScheduleReleaseCheck() override;
  std::string WantedVectorName() const override;
  std::string_view DecimalSeparator() const override { return decimalSeparator_; }
  void ShowMonitoredPlot(const std::string& plotLabel, const std::string& vectorName) override;
  void ShowScaleVectorName(const std::string& name) override;
  void ShowMonitoredValues(const std::string& vectorName, const std::string& value,
                           const std::string& scaleValue) override;

  // The plot being produced and the vector the monitor follows in it, as the plot spells it
  // (empty when it follows none), from the last plot description the window has received; both
  // empty before the first. Window's thread.
  struct MonitoredVector {
    QString plot;
    QString vector;
  };
  const MonitoredVector& Monitored() const;

 protected:
  bool event(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void CreateControls();
  void ConnectHandlers();
  void ConnectWaveformOpeners();
  // Runs any handler under the general error report.
  void RunGuarded(const std::function<void()>& handler);
  void StartReceiving();
  void StopReceiving();
  void Dispatch(platform::WindowMessage* message);
  void FlushPendingLines();
  void CloseOnceIdle();

  // The changes of one control in the order they were asked for, from whatever thread: each
  // takes a ticket when it is asked for and is applied only if it is newer than the change the
  // control shows. A change made at once on the window's thread is thus never overwritten by an
  // older one still waiting in the queue.
  class ChangeOrder {
   public:
    std::uint64_t Ask() {
      return asked_.fetch_add(1, std::memory_order_relaxed) + 1;
    }  // any thread
    // Window's thread: whether the change with this ticket is to be applied.
    bool Admit(std::uint64_t ticket) {
      if (ticket <= applied_) return false;
      applied_ = ticket;
      return true;
    }

   private:
    std::atomic<std::uint64_t> asked_{0};
    std::uint64_t applied_ = 0;
  };
  // The order a posted message of this number takes its place in, if it changes such a control.
  ChangeOrder* OrderOf(unsigned messageNumber);
  void ColourPanel2(std::uint64_t ticket, std::uint32_t colour);
  void ShowStatus(std::uint64_t ticket, const QString& text);

  std::thread::id windowThread_;
  platform::WindowMessageQueue messages_;
  bool shownOnce_ = false;
  bool quitting_ = false;
  // A close that waits until nothing runs in the library any more; the timer looks again.
  bool closeWaiting_ = false;
  QTimer* closeTimer_ = nullptr;
  QTimer* releaseTimer_ = nullptr;
  QTimer* drainTimer_ = nullptr;  // brings the window back to a queue it left unfinished
  // Lines drained in the current slice for one pane, appended in one edit at its end: one text
  // with a line feed between lines.
  struct PendingLines {
    QString text;
    qsizetype count = 0;
    // Decodes a posted line onto the end of the text.
    void Add(const MessageCell* cell);
  };
  PendingLines pendingStdout_, pendingStderr_;
  // Bytes of posted lines drained since freed memory was last handed back to the system.
  std::size_t drainedSinceReturn_ = 0;
  // Output lines waiting in the queue. A library's thread that posts while too many wait holds on
  // until the window has drained some, so that a flood never heaps up more than a few megabytes;
  // a window that drains nothing for a while (it is inside a call that may wait for that very
  // thread) lets every post through until it drains again.
  struct Backlog {
    std::atomic<std::int64_t> bytes{0};
    std::atomic<std::uint64_t> slices{0};                    // slices drained so far
    std::atomic<std::uint64_t> openedAt{~std::uint64_t{0}};  // let through while slices is this
    std::atomic<std::uint64_t> holds{0};                     // posts held back so far
    std::mutex mutex;
    std::condition_variable drained;
  };
  void WaitForBacklog();
  Backlog backlog_;
  ChangeOrder panel2Order_, statusOrder_;
  // The vector monitor. Edit3's text is published on every change for the library's threads;
  // refreshes that arrive from them wait in one-place slots, each taken by one UM_MONITOR.
  struct MonitorRefresh {
    std::string vectorName, value, scaleValue;
  };
  void ApplyMonitorRefresh(const MonitorRefresh& refresh);
  void ShowLatestMonitorValues();
  void WakeForMonitor();
  platform::PublishedText wantedName_;
  std::string decimalSeparator_;
  platform::LatestSlot<std::string> pendingScaleName_;
  platform::LatestSlot<MonitorRefresh> pendingRefresh_;
  MonitoredVector monitored_;
  QString programDirForTest_;
};

// The program-wide main window.
extern TForm1* Form1;

// The workers of Source thread and Load thread. Each takes the argument its button built (the
// command as a malloc'd NUL-terminated string; a heap line array), makes its one library call,
// frees the argument, and gives the call's result as its exit code, which nobody reads.
int SourceThreadProc(void* argument);
int LoadThreadProc(void* argument);

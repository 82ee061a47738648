// The output log: every line of both panes, written to a file as it arrives, for unattended runs.
//
// Each line is written as the pane's name, a blank and the text ("stdout Hello"), one line of the
// log per pane line. Lines are taken on whatever thread delivers them, before they wait for the
// window, and a thread of the log's own writes what has gathered at least every kFlushMs
// milliseconds: should the process then crash, the file (the system holds what was written) has
// every line delivered up to that long before the crash, a little more while a write is under way.
// A write that fails (a full disk) ends the log; the failure is told once and the session goes on.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/system_file.h"

class OutputLog {
 public:
  static constexpr int kFlushMs = 20;

  OutputLog() = default;
  ~OutputLog() { Close(); }
  OutputLog(const OutputLog&) = delete;
  OutputLog& operator=(const OutputLog&) = delete;

  // Makes the file anew (empty) and starts the writing thread; false with the system's reason.
  bool Open(const std::string& path, std::string* error);
  // Writes what is left and ends the writing thread.
  void Close();
  bool IsOpen() const;

  // Any thread: the text's lines (a line feed between each and the next), marked with the pane.
  void Write(std::string_view pane, std::string_view text);
  // Called once with the text of the failure when a write fails: on the writing thread, or here
  // when the failure came before there was a handler.
  void SetFailureHandler(std::function<void(const std::string&)> handler);

 private:
  void Run();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::string gathered_;
  std::string path_;
  platform::SystemFile file_;
  bool open_ = false;
  bool stopping_ = false;
  bool failed_ = false;
  std::function<void(const std::string&)> onFailure_;
  std::string untold_;  // a failure that came while there was no handler
  std::thread thread_;
};

// The program's log, opened by --output-log.
OutputLog& ProgramOutputLog();

// The panes' last lines for a crash report: what each pane got last, kept as it arrives so that
// the report's handler only copies it out.
//
//   KeepPaneLinesForCrashReport(window);   // once, after the window is made
#pragma once

class TForm1;

// From now on every batch of lines appended to Memo1 or Memo2 also becomes that pane's last
// lines in the crash report (window's thread, where the panes are appended to).
void KeepPaneLinesForCrashReport(TForm1& window);

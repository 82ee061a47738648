#include "window/crash_panes.h"

#include <QByteArray>
#include <QString>
#include <QStringView>

#include "platform/crash_report.h"
#include "window/Unit1.h"
#include "window/output_pane.h"

namespace {

void Keep(OutputPane* pane, platform::crash::Pane which) {
  // The pane as context, not the window: a script's runner drops its own connections to the
  // window when it ends.
  QObject::connect(pane, &OutputPane::LinesAppended, pane, [which](const QString& lines) {
    // A batch may hold a flood; only its last lines can be among the pane's last, and only they
    // are converted.
    qsizetype start = lines.size();
    for (int found = 0; start > 0; --start) {
      if (lines[start - 1] == QLatin1Char('\n') && ++found == platform::crash::kPaneLines) break;
    }
    const QByteArray tail = QStringView(lines).mid(start).toUtf8();
    platform::crash::KeepPaneLines(which,
                                   {tail.constData(), static_cast<std::size_t>(tail.size())});
  });
}

}  // namespace

void KeepPaneLinesForCrashReport(TForm1& window) {
  Keep(window.Memo1, platform::crash::Pane::StandardOutput);
  Keep(window.Memo2, platform::crash::Pane::StandardError);
}

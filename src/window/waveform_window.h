// The waveform window: one vector of a plot drawn against the plot's scale vector.
//
// A window of its own beside the main window; several may be open at once. It copies the
// vector's values when it opens and, while the simulator's background run goes on, reads a few
// times a second only the values added since (the vector's length grows). Everything runs on
// the window's thread: the simulator's threads never wait for it, and no callback of the
// library does any work for it.
//
// What it cannot show (no such vector, no values, values lost because the plot was destroyed,
// NaN or infinite values, a plot without a scale vector) it says in a line under the plot.
#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QWidget>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "window/waveform_decimation.h"

class QCPAxis;
class QCPItemTracer;
class QCPRange;
class QCustomPlot;
class QLabel;
class QMouseEvent;
class QPushButton;
class QTimer;

namespace waveform {

// What reading one vector gave.
enum class ReadStatus {
  NotFound,      // the library has no such vector (a null record)
  NoRealValues,  // it has values, but no real ones to hand over
  Values,        // its real values, as many as the length says
};
struct VectorReading {
  ReadStatus status;
  long length;  // the library's length of the vector (NotFound: 0)
};

// Where the waveform window reads plots and vectors. Window's thread only.
class VectorSource {
 public:
  virtual ~VectorSource() = default;
  // Whether a library is attached, so that its entry points may be called.
  virtual bool Attached() = 0;
  // Whether the library's background run is on, so that its vectors may still grow.
  virtual bool Running() = 0;
  // Which attachment of a library the vectors belong to: another one after a detach and an
  // attach, whose vectors are not the ones a window opened before it showed.
  virtual unsigned Attachment() { return 0; }
  // The name of the first vector the library lists for a plot; nothing when it lists none.
  virtual std::optional<std::string> FirstVectorName(const std::string& plot) = 0;
  // Reads the vector plot.vector. When it has more real values than `from`, hands the ones from
  // index `from` on to take, while the library's record is valid.
  virtual VectorReading Read(const std::string& qualifiedName, std::size_t from,
                             const std::function<void(const double*, std::size_t)>& take) = 0;
};

// The source over the attached library's entry points.
VectorSource& LibraryVectors();

// Window's thread, after every attach: the library's vectors belong to a new attachment.
void NoteAttach();

}  // namespace waveform

class WaveformWindow : public QWidget {
  Q_OBJECT

 public:
  // How often the window looks for new values while the background run goes on.
  static constexpr int kRefreshMs = 250;
  // How often it reads while the library runs nothing.
  static constexpr int kIdleRefreshMs = 2000;

  // scaleName: the plot's scale vector when the opener knows it (as the vector monitor does
  // from the points of a run); empty to take the first vector the library lists for the plot.
  WaveformWindow(waveform::VectorSource& source, std::string plot, std::string vector,
                 std::string scaleName, QWidget* parent = nullptr);
  ~WaveformWindow() override;

  // Reads what the library has added since the last read, if anything can have changed.
  void Refresh();
  // Shows every point, and keeps doing so as the vector grows, until the view is zoomed or moved.
  void FitAll();
  // Writes the points as CSV: a header naming the scale and the vector, then one "time,value"
  // line per point, numbers with a point as decimal separator. False with the reason.
  bool ExportCsv(const QString& path, QString& error) const;
  // Writes the view as a PNG image of the plot's size. False with the reason.
  bool ExportPng(const QString& path, QString& error) const;
  // Both write the file whole or not at all, and never in place of anything but a regular file.

  // ---- What the window shows ----
  const waveform::Trace& Points() const { return trace_; }
  // The points drawn for the present view, after decimation.
  const std::vector<waveform::DrawnPoint>& Drawn() const { return drawn_; }
  QString Message() const;
  QString Readout() const;
  // Whether the window still reads new values; it stops when the vector is lost.
  bool Following() const { return following_; }
  bool ScaleIsPointNumber() const { return scaleByIndex_; }
  const std::string& ScaleName() const { return scaleName_; }

  QCustomPlot* Plot;
  QPushButton *FitButton, *CsvButton, *PngButton;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void ChooseScale();
  void ReadVector();
  void ReadScale();
  void StopFollowing(const std::string& why);
  void ShowMessage();
  void UpdateGraph();  // before every replot: the decimated points of the view
  void SetRanges(double xFrom, double xTo, double yFrom, double yTo);
  void BoundSpan(QCPAxis* axis, const QCPRange& range);
  void OnMousePress(QMouseEvent* event);
  void OnMouseMove(QMouseEvent* event);
  void OnMouseRelease(QMouseEvent* event);
  void ShowReadout(double pixelX);
  void SaveCsv();
  void SavePng();

  waveform::VectorSource& source_;
  const std::string plot_, vector_, qualified_;
  std::string scaleName_;
  const unsigned attachment_;
  bool scaleByIndex_ = false;
  waveform::Trace trace_;
  std::vector<waveform::DrawnPoint> drawn_;

  bool following_ = true;
  bool readOnce_ = false;
  bool wasRunning_ = false;
  QElapsedTimer sinceRead_;
  std::string vectorProblem_, scaleProblem_;
  bool fitted_ = true;  // the view shows every point and follows the growth
  bool settingRanges_ = false;
  bool boundingSpan_ = false;

  bool panning_ = false;
  QPoint panFrom_;
  double panX0_ = 0, panX1_ = 0, panY0_ = 0, panY1_ = 0;

  QLabel* message_;
  QLabel* readout_;
  QCPItemTracer* cursor_;
  QTimer* refreshTimer_;
};

// Opens a waveform window for plot.vector over the attached library, owned by (and closed
// with) owner. Window's thread.
WaveformWindow* OpenWaveformWindow(QWidget* owner, const std::string& plot,
                                   const std::string& vector, const std::string& scaleName = {});

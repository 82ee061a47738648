// The waveform window: vectors of plots drawn against their plots' scale vectors.
//
// A window of its own beside the main window; several may be open at once. It opens with one
// vector; more are added to it as traces of their own (also from other plots, to lay two runs
// over each other), and the difference of two traces is a trace too. It copies each vector's
// values when it is added and, while the simulator's background run goes on, reads a few times
// a second only the values added since (the vector's length grows). Everything runs on the
// window's thread: the simulator's threads never wait for it, and no callback of the library
// does any work for it.
//
// Two cursors read out every trace's values at two times and the differences between them;
// the traces are measured between the cursors, or over the view when no cursor is set.
//
// What it cannot show (no such vector, no values, values lost because the plot was destroyed,
// NaN or infinite values, a plot without a scale vector, values a logarithmic axis cannot
// show) it says in a line under the plot.
#pragma once

#include <QColor>
#include <QElapsedTimer>
#include <QString>
#include <QWidget>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "window/waveform_decimation.h"

class QCheckBox;
class QComboBox;
class QCPAxis;
class QCPGraph;
class QCPItemText;
class QCPItemTracer;
class QCPItemLine;
class QCPRange;
class QCustomPlot;
class QLabel;
class QListWidget;
class QMimeData;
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

// What a vector's name dragged from the browser's vector box carries: its plot and its name.
inline constexpr const char* kVectorMimeType = "application/x-cx-vector";
QMimeData* VectorMimeData(const std::string& plot, const std::string& vector);

}  // namespace waveform

class WaveformWindow : public QWidget {
  Q_OBJECT

 public:
  // How often the window looks for new values while the background run goes on.
  static constexpr int kRefreshMs = 250;
  // How often it reads while the library runs nothing.
  static constexpr int kIdleRefreshMs = 2000;

  enum class Cursor { A, B };

  // scaleName: the plot's scale vector when the opener knows it (as the vector monitor does
  // from the points of a run); empty to take the first vector the library lists for the plot.
  WaveformWindow(waveform::VectorSource& source, std::string plot, std::string vector,
                 std::string scaleName, QWidget* parent = nullptr);
  ~WaveformWindow() override;

  // Reads what the library has added since the last read, if anything can have changed.
  void Refresh();
  // Shows every point, and keeps doing so as the vectors grow, until the view is zoomed or moved.
  void FitAll();
  // Writes the visible traces as CSV: a header naming the scale and the vectors, then one line
  // per point, numbers with a point as decimal separator. Traces on the same scale points share
  // one scale column ("time,value" for one trace), others each have one of their own. False
  // with the reason.
  bool ExportCsv(const QString& path, QString& error) const;
  // Writes the view as a PNG image of the plot's size, its legend included; with cursors set,
  // the cursor readout and the measurements under it. False with the reason.
  bool ExportPng(const QString& path, QString& error) const;
  // Both write the file whole or not at all, and never in place of anything but a regular file.

  // ---- Traces ----
  // Adds plot.vector as a trace of its own, on the scale as the constructor chooses it, and
  // reads it. Its index; -1 in a window that no longer reads (the library was detached).
  int AddTrace(const std::string& plot, const std::string& vector,
               const std::string& scaleName = {});
  // Adds the trace first - second, on the first one's points (the second one's values taken
  // between its points), kept up to date as the two grow. Its index; -1 for no such traces.
  int AddDifference(int first, int second);
  // Removes a trace, and the differences taken from it. The window keeps at least one trace.
  void RemoveTrace(int index);
  int TraceCount() const { return static_cast<int>(traces_.size()); }
  const waveform::Trace& TracePoints(int index) const;
  const std::vector<waveform::DrawnPoint>& TraceDrawn(int index) const;
  // The trace's name in the readouts: the vector's name while every vector comes from one plot,
  // else plot.vector; "a - b" for a difference.
  std::string TraceLabel(int index) const;
  // Its legend entry: the label; for a difference, also its largest value and where it lies.
  QString LegendText(int index) const;
  QCPGraph* TraceGraph(int index) const;
  bool TraceVisible(int index) const;
  void SetTraceVisible(int index, bool visible);
  QColor TraceColour(int index) const;
  void SetTraceColour(int index, const QColor& colour);
  bool TraceOnSecondAxis(int index) const;
  // The value axis on the right, with its own range: a current beside voltages.
  void SetTraceOnSecondAxis(int index, bool second);

  // ---- Cursors ----
  // The trace whose points the cursors snap to and step over.
  int CursorTrace() const { return cursorTrace_; }
  void SetCursorTrace(int index);
  // Sets the cursor at the point of the cursor trace nearest to time x.
  void PlaceCursor(Cursor cursor, double x);
  // Moves the cursor `steps` points on (back when negative) over the cursor trace's points.
  void StepCursor(Cursor cursor, int steps);
  void ClearCursors();
  std::optional<double> CursorTime(Cursor cursor) const;
  // The two cursors' times, their difference and its inverse, and each visible trace's values
  // at both and their difference.
  QString CursorReadout() const;
  // Per visible trace: minimum, maximum, peak-to-peak, mean, RMS and integral between the
  // cursors (when both are set), else over the view.
  QString MeasurementText();

  // ---- Scales ----
  void SetLogScales(bool time, bool value);
  bool LogTime() const { return logTime_; }
  bool LogValue() const { return logValue_; }

  // ---- What the window shows ----
  // Of the first trace.
  const waveform::Trace& Points() const { return TracePoints(0); }
  // The points drawn for the present view, after decimation.
  const std::vector<waveform::DrawnPoint>& Drawn() const { return TraceDrawn(0); }
  QString Message() const;
  QString Readout() const;
  // Whether the window still reads new values; it stops when its vectors are lost.
  bool Following() const;
  // Whether it was left over from an earlier attachment, or the library was detached.
  bool Detached() const { return detached_; }
  bool ScaleIsPointNumber() const;
  const std::string& ScaleName() const;

  QCustomPlot* Plot;
  QPushButton *FitButton, *CsvButton, *PngButton, *ClearCursorsButton;
  QCheckBox *LogTimeBox, *LogValueBox;
  QComboBox* CursorTraceBox;
  QListWidget* TraceList;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct TraceItem;

  TraceItem& Item(int index) const { return *traces_[static_cast<std::size_t>(index)]; }
  int IndexOfId(int id) const;
  TraceItem& NewItem();
  void ChooseScale(TraceItem& item);
  void ShareScale(TraceItem& item);
  bool ReadItem(TraceItem& item);  // whether it grew
  void ReadVector(TraceItem& item);
  void ReadScale(TraceItem& item);
  bool UpdateDifferences();
  void StopFollowing(TraceItem& item, const std::string& why);
  void UpdateTitle();
  void TracesChanged();  // the list, the legend, the cursor trace box
  void ShowMessage();
  void UpdateGraph();  // before every replot: the decimated points of the view
  void UpdateAxes();
  void UpdateCursorItems();
  void ShowCursorReadout();
  void ScheduleMeasurements();
  waveform::Bounds AxisBounds(const QCPAxis* axis) const;
  void FitAxis(QCPAxis* axis);
  void SetRanges(double xFrom, double xTo, double yFrom, double yTo);
  void BoundSpan(QCPAxis* axis, const QCPRange& range);
  void OnMousePress(QMouseEvent* event);
  void OnMouseMove(QMouseEvent* event);
  void OnMouseRelease(QMouseEvent* event);
  void ShowReadout(double pixelX);
  void ShowTraceMenu(const QPoint& position);
  std::string ScaleText(const TraceItem& item, double x) const;
  std::string ScaleUnitOf(const TraceItem& item) const;
  void SaveCsv();
  void SavePng();

  waveform::VectorSource& source_;
  const unsigned attachment_;
  std::vector<std::unique_ptr<TraceItem>> traces_;
  int nextId_ = 0;
  int cursorTrace_ = 0;

  bool detached_ = false;
  bool readOnce_ = false;
  bool wasRunning_ = false;
  QElapsedTimer sinceRead_;
  bool fitted_ = true;  // the view shows every point and follows the growth
  bool settingRanges_ = false;
  bool boundingSpan_ = false;
  bool logTime_ = false, logValue_ = false;

  bool panning_ = false;
  QPoint panFrom_;
  double panX0_ = 0, panX1_ = 0, panY0_ = 0, panY1_ = 0;
  QPoint pressedAt_;
  bool leftPressed_ = false;
  std::optional<double> pointerTime_;  // the time under the pointer, for the cursor keys
  std::optional<double> cursorTime_[2];
  // The cursors before the last click: a double click fits the view and leaves them as they
  // were.
  std::optional<double> beforeClick_[2];
  bool clickSetCursor_ = false;
  QPoint clickedAt_;
  QElapsedTimer sinceClick_;
  bool releaseEndsDoubleClick_ = false;
  Cursor activeCursor_ = Cursor::A;

  QLabel* message_;
  QLabel* readout_;
  QLabel* cursorReadout_;
  QLabel* measurements_;
  QCPItemTracer* hover_;
  QCPItemLine* cursorLines_[2];
  QCPItemText* cursorNames_[2];
  QTimer* refreshTimer_;
  QTimer* measureTimer_;
  bool measurementsDue_ = true;
};

// Opens a waveform window for plot.vector over the attached library, owned by (and closed
// with) owner. Window's thread.
WaveformWindow* OpenWaveformWindow(QWidget* owner, const std::string& plot,
                                   const std::string& vector, const std::string& scaleName = {});

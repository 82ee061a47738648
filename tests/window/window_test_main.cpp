// Runs the window tests in a QApplication on the offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>
#include <QThreadPool>

namespace {

// The threads of this process that carry the name of Qt's pool threads.
int PooledThreads() {
  int count = 0;
  const QDir tasks(QStringLiteral("/proc/self/task"));
  for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
    if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "Thread (pooled)") ++count;
  }
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  QApplication application(argc, argv);
  const int status = RUN_ALL_TESTS();
  // Painting fills large areas on threads of Qt's global pool. Each of them holds its thread data
  // until it has left the process, and left to the end of the process, one could still be on its
  // way out when the leak checker looks: its thread data would be reported as leaked. The pool's
  // own wait returns once its threads have finished, not once they are gone, so the threads are
  // then awaited by name (boundedly: a loaded machine may be slow to run them out).
  QThreadPool::globalInstance()->waitForDone();
  const QDeadlineTimer deadline(30000);
  while (PooledThreads() > 0 && !deadline.hasExpired()) QThread::msleep(1);
  return status;
}

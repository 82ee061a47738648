// Runs the window tests in a QApplication on the offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QThreadPool>

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  QApplication application(argc, argv);
  const int status = RUN_ALL_TESTS();
  // Painting fills large areas on threads of Qt's global pool. Ended and joined here, they leave
  // nothing behind; left to the end of the process, one of them could still be exiting when the
  // leak checker looks, and its thread data would be reported as leaked.
  QThreadPool::globalInstance()->waitForDone();
  return status;
}

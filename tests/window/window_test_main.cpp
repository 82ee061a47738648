// Runs the window tests in a QApplication on the offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>

// Under the thread sanitizer: Qt is not built with it, so the sanitizer sees none of Qt's own
// locking and would report races between Qt's private threads (its paint thread pool) inside Qt.
// It is to check the code it instruments, which is all of ours.
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  QApplication application(argc, argv);
  return RUN_ALL_TESTS();
}

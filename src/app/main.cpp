// The test bench: creates the main window and runs the event loop until it closes.
#include <QApplication>

#include "window/Unit1.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  TForm1 window;  // becomes Form1 and runs FormCreate
  window.show();  // runs FormShow
  return application.exec();
}

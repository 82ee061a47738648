// The test bench: creates the main window and runs the event loop until it closes.
#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <cstdio>
#include <cstdlib>

#include "binding/attachment.h"
#include "window/Unit1.h"

namespace {

// The window is laid out for Tahoma. Where the system has no font of that name, a free font of
// the same name and metrics that a package may have put outside the font path is loaded.
void ProvideDesignFont() {
  if (QFontDatabase::families().contains(QStringLiteral("Tahoma"))) return;
  for (const char* path :
       {"/usr/share/wine/fonts/tahoma.ttf", "/usr/share/fonts/truetype/tahoma.ttf"}) {
    if (QFile::exists(QString::fromLatin1(path))) {
      QFontDatabase::addApplicationFont(QString::fromLatin1(path));
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int result = 0;
  {
    QApplication application(argc, argv);
    ProvideDesignFont();
    TForm1 window;  // becomes Form1 and runs FormCreate
    window.show();  // runs FormShow
    result = application.exec();
  }
  // A library still loaded may have threads of its own running on; the program's static objects
  // must not be torn down under them, nor its code released. Its own end comes with the
  // process's.
  if (binding::Simulator().Handle() != nullptr || binding::Simulator().ReleasePending()) {
    std::fflush(nullptr);
    std::_Exit(result);
  }
  return result;
}

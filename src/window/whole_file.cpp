#include "window/whole_file.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace {

// Why a file that exists cannot be opened for writing, as the system says it: opened to append,
// so that nothing in it changes.
QString WhyNotWritable(const QString& path) {
  QFile probe(path);
  if (probe.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::ExistingOnly)) {
    return QStringLiteral("it is not writable");
  }
  return probe.errorString();
}

}  // namespace

bool WriteFileWhole(const QString& path, QByteArrayView bytes, QString& reason) {
  const QFileInfo target(path);  // a symbolic link counts as what it points to
  if (target.exists() && !target.isFile()) {
    reason = target.isDir() ? QStringLiteral("it is a directory")
                            : QStringLiteral(
                                  "it is not a regular file (a device, a pipe or a "
                                  "socket), so it is not replaced");
    return false;
  }
  // The toolkit's own words here would not say why.
  if (target.exists() && !target.isWritable()) {
    reason = WhyNotWritable(path);
    return false;
  }
  QSaveFile file(path);
  // Unbuffered, so that a short write shows at once; the write after it says why.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
    reason = file.errorString();
    return false;
  }
  for (qsizetype done = 0; done < bytes.size();) {
    const qint64 written = file.write(bytes.data() + done, bytes.size() - done);
    if (written <= 0) {
      reason = file.errorString();
      return false;  // the new file is given up as the object goes
    }
    done += static_cast<qsizetype>(written);
  }
  if (!file.commit()) {
    reason = file.errorString();
    return false;
  }
  return true;
}

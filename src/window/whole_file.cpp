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
  return WriteFileWholeFrom(
      path, [bytes](const FilePieceSink& put, QString&) { return put(bytes); }, reason);
}

bool WriteFileWholeFrom(
    const QString& path,
    const std::function<bool(const FilePieceSink& put, QString& reason)>& produce,
    QString& reason) {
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
  bool written = true;
  const FilePieceSink put = [&](QByteArrayView bytes) {
    for (qsizetype done = 0; done < bytes.size();) {
      const qint64 wrote = file.write(bytes.data() + done, bytes.size() - done);
      if (wrote <= 0) {
        reason = file.errorString();
        written = false;
        return false;
      }
      done += static_cast<qsizetype>(wrote);
    }
    return true;
  };
  // The new file is given up as the object goes.
  if (!produce(put, reason) || !written) return false;
  if (!file.commit()) {
    reason = file.errorString();
    return false;
  }
  return true;
}

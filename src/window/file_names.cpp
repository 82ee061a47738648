#include "window/file_names.h"

#include <QFileInfo>
#include <QStringList>

QString DirectoryPart(const QString& fileName) {
#if defined(_WIN32)
  // A backslash or a slash separates directories, and a colon ends a drive ("C:name").
  qsizetype last = -1;
  for (qsizetype i = 0; i < fileName.size(); ++i) {
    const QChar c = fileName.at(i);
    if (c == QLatin1Char('\\') || c == QLatin1Char('/') || c == QLatin1Char(':')) last = i;
  }
  return fileName.left(last + 1);
#else
  return fileName.left(fileName.lastIndexOf(QLatin1Char('/')) + 1);
#endif
}

QString ToolkitFileFilter(const QString& designedFilter) {
  if (designedFilter.isEmpty()) return {};
  const QStringList parts = designedFilter.split(QLatin1Char('|'));
  QStringList filters;
  // Takes two parts at a time: "Net|*.cir;*.net|All|*.*" becomes "Net (*.cir *.net);;All (*)".
  for (qsizetype i = 0; i < parts.size(); i += 2) {
    QStringList patterns = i + 1 < parts.size()
                               ? parts.at(i + 1).split(QLatin1Char(';'), Qt::SkipEmptyParts)
                               : QStringList{};
    for (QString& pattern : patterns) {
      pattern = pattern.trimmed();
      if (pattern == QLatin1String("*.*")) pattern = QStringLiteral("*");
    }
    // A description without patterns offers every file rather than none.
    if (patterns.isEmpty()) patterns.append(QStringLiteral("*"));
    filters.append(parts.at(i) + QLatin1String(" (") + patterns.join(QLatin1Char(' ')) +
                   QLatin1Char(')'));
  }
  return filters.join(QLatin1String(";;"));
}

QString WithDefaultExtension(const QString& fileName, const QString& defaultExtension) {
  if (defaultExtension.isEmpty()) return fileName;
  const QString name = fileName.mid(DirectoryPart(fileName).size());
  // Any dot in the name counts, a leading or trailing one included: "amp." stays as it is.
  if (name.isEmpty() || name.contains(QLatin1Char('.')) || QFileInfo::exists(fileName)) {
    return fileName;
  }
  if (defaultExtension.startsWith(QLatin1Char('.'))) return fileName + defaultExtension;
  return fileName + QLatin1Char('.') + defaultExtension;
}

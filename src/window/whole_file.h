// Writing a file whole or not at all: the settings file and every export.
//
//   QString reason;
//   if (!WriteFileWhole(path, bytes, reason)) Report("Cannot write " + path + ": " + reason);
//
// The bytes go to a new file beside the old one, which they replace only once they are all on the
// disk: a failed or short write (a full disk) leaves the old file as it was and no new file behind.
// A name that stands for something other than a regular file (a directory, a device, a pipe) is
// refused, never replaced: a rename would put a regular file in its place, and a pipe opened
// without a reader would hold the window until one came.
#pragma once

#include <QByteArrayView>
#include <QString>

// False with the reason, in the system's words where it gives one ("No space left on device",
// "Permission denied").
bool WriteFileWhole(const QString& path, QByteArrayView bytes, QString& reason);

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
#include <functional>

// False with the reason, in the system's words where it gives one ("No space left on device",
// "Permission denied").
bool WriteFileWhole(const QString& path, QByteArrayView bytes, QString& reason);

// The same for bytes made piece by piece, so that a large file never has to be held whole:
// produce hands each piece to put in order and returns true when it has handed them all, or false
// with the reason when it cannot make them. put returns false once a piece could not be written;
// produce then stops. Either failure leaves the old file as it was.
using FilePieceSink = std::function<bool(QByteArrayView piece)>;
bool WriteFileWholeFrom(
    const QString& path,
    const std::function<bool(const FilePieceSink& put, QString& reason)>& produce, QString& reason);

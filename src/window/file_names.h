// File-name helpers shared by the handlers that pick or store files.
#pragma once

#include <QString>

// Everything up to and including the last of the system's separators; empty if there is none.
// On Linux that is the slash alone: a colon or a backslash is an ordinary character of a file
// name there. On Windows it is the last backslash, slash or drive colon. Every directory part
// that the window takes, shows or sends is cut here.
QString DirectoryPart(const QString& fileName);

// A designed dialog filter, pairs of "description|patterns" joined by "|" with the patterns
// separated by ";", in the toolkit's form "description (p1 p2);;...". "*.*" means every file,
// as it does where the filters were designed, and becomes "*".
QString ToolkitFileFilter(const QString& designedFilter);

// The file name with the default extension appended when its name part has no extension at all
// and no file of that name exists: a file picked as it is named stays that file. An extension
// given without its dot gets one.
QString WithDefaultExtension(const QString& fileName, const QString& defaultExtension);

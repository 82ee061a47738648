// Choosing and reading a netlist file, for Load file and Load thread, and the settings entry that
// remembers the file last chosen (Source file and Source thread read it).
#pragma once

#include <QString>
#include <optional>
#include <string>

#include "window/netlist_text.h"

class TForm1;

// Reads the file whole and splits it into lines, as they are handed to the library.
//  - A UTF-8 byte-order mark at its start is removed and the user is told in Memo2.
//  - A line that holds a NUL byte could only be handed over cut: the file is refused with two
//    lines in Memo2 and nothing is returned.
//  - A file that cannot be read throws HandlerError naming the file and the failure, for the
//    general error report.
std::optional<netlist::NetlistLines> ReadChosenNetlist(TForm1& form, const QString& fileName);

// The file last chosen, as the settings hold it (empty when none).
std::string StoredNetlistFile(const TForm1& form);
void RememberNetlistFile(TForm1& form, const QString& fileName);

// Opens OpenDialog1 in the directory of the file last chosen. The chosen file's directory then
// becomes the simulator's source path (through Corvex_Command, its result not examined). The
// chosen file, or nothing when the dialog was cancelled or the library was detached while it was
// open (reported as the guard at a handler's start does).
std::optional<QString> ChooseNetlistFile(TForm1& form);

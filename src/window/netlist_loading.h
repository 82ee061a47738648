// Reading a chosen netlist file for Load file and Load thread.
#pragma once

#include <QString>
#include <optional>

#include "window/netlist_text.h"

class TForm1;

// Reads the file whole and splits it into lines, as they are handed to the library.
//  - A UTF-8 byte-order mark at its start is removed and the user is told in Memo2.
//  - A line that holds a NUL byte could only be handed over cut: the file is refused with two
//    lines in Memo2 and nothing is returned.
//  - A file that cannot be read throws HandlerError naming the file and the failure, for the
//    general error report.
std::optional<netlist::NetlistLines> ReadChosenNetlist(TForm1& form, const QString& fileName);

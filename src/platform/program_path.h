// Where the running executable lives.
#pragma once

#include <string>

namespace platform {

// Full path of the running executable, in the system's narrow encoding and with its own
// separators, or empty if it cannot be found.
std::string ExecutablePath();

}  // namespace platform

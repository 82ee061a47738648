// The system's reason for an errno value, for messages.
#pragma once

#include <string>
#include <system_error>

namespace platform {

// "Permission denied" for EACCES. Safe on any thread, unlike std::strerror, whose buffer another
// thread's call may overwrite.
inline std::string ErrorText(int error) { return std::generic_category().message(error); }

}  // namespace platform

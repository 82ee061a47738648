// CX_LOCAL_SYMBOL marks a variable of a program's own that no other module names: on Linux it is
// hidden, reached at a fixed distance from the code rather than through the table of addresses.
// Windows reaches every variable of its own module that way already.
#pragma once

#if defined(_WIN32)
#define CX_LOCAL_SYMBOL
#else
#define CX_LOCAL_SYMBOL [[gnu::visibility("hidden")]]
#endif

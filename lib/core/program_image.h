// What kind of program image the process runs.
#pragma once

// True when the program names a dynamic loader. A statically linked program
// has none: the C library's name service and dlopen cannot then load shared
// libraries safely (they bring a second C library into the process), so
// callers fall back to ways of their own.
bool QLIBCHasDynamicLoader();

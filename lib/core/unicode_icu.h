// ICU, loaded on first use: only the case-insensitive string list modes need
// it, and no run of the program asks for them, so a run never pays for
// loading the libraries.
#pragma once

#include <unicode/ucol.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

// The ICU functions the string functions call, resolved from the libraries.
struct IcuApi {
    decltype(&u_strFromUTF8) strFromUtf8;
    decltype(&u_strToUTF8) strToUtf8;
    decltype(&u_strToUpper) strToUpper;
    decltype(&ucol_open) collatorOpen;
    decltype(&ucol_close) collatorClose;
    decltype(&ucol_strcoll) collatorCompare;
};

// The process-wide table, loaded on first call from the ICU libraries of the
// version the program was built with; null when they cannot be loaded (the
// next call tries again).
const IcuApi* IcuLoad();

// Loads the table from the common and the internationalisation library of
// the given file names. 0, or -1 when a library or a symbol is missing; the
// libraries stay loaded for the life of the process.
int IcuLoadFrom(const char* commonLib, const char* i18nLib, IcuApi* api);

// Locale-aware, case-insensitive comparison and upper-casing of UTF-8 text.
#pragma once

#include <unicode/ucol.h>
#include <unicode/utypes.h>

// -1, 0, 1, or -2 on failure.
int QLIBCUnicodeUtf8StrCaseCmp(const char* a, const char* b);
// Length of the upper-cased text, or -1; *out may be reallocated (malloc'd).
int QLIBCUnicodeUtf16StrUpper(const UChar* text, UChar** out, int capacity);
// UTF-8 length of the upper-cased text, or -1.
int QLIBCUnicodeUtf8StrUpper(const char* text, char* out, int size);
UCollator* QLIBCUnicodeOpenCollator();

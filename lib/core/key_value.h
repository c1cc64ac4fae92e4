// key="value" configuration files: lookup, one-entry rewrite, value test,
// substring replacement. Every rewrite of an existing file is atomic.
#pragma once

#include <cstdio>

// Default line format of a written entry; callers with blanks in values pass
// kKeyValueQuotedFormat.
inline constexpr const char* kKeyValueDefaultFormat = "%s=%s\n";
inline constexpr const char* kKeyValueQuotedFormat = "%s=\"%s\"\n";

// Flags bit 0: the last matching line wins instead of the first.
inline constexpr int kKeyValueLastMatch = 0x1;

// Value length + 1, 0 when absent (0x2000), -1 on failure. Buffer null with
// size 0 only measures.
int QLIBCFileGetKeyValue(const char* path, const char* key, char* buffer, int size, int flags);
// The same lookup on a stream the caller opened for reading.
int QLIBCStreamGetKeyValue(FILE* stream, const char* key, char* buffer, int size, int flags);

// 1 on success, -1 on failure; format null means kKeyValueDefaultFormat.
// The format is applied to (key, value) and must hold exactly two "%s".
int QLIBCFileSetKeyValue(const char* path, const char* key, const char* value, const char* format);

// 1 equal (ASCII case ignored), 0 different or failure, valueIfAbsent when absent.
int QLIBCFileCheckKeyValue(const char* path, const char* key, const char* expected,
                           int valueIfAbsent);

// Number of replacements, 0 when oldText does not occur (file untouched), -1 on failure.
int QLIBCFileReplaceSubStr(const char* path, const char* oldText, const char* newText);

// 1 when line is a key line of key. Writes a NUL into line.
int QLIBCFileLineKeyMatch(char* line, const char* key);

// Trims blanks (space, tab, CR, LF) and one pair of enclosing double quotes.
// Length of the result, or -1. dst null or equal to src works in place.
int QLIBCStrTrimSpace(char* src, char* dst);

// strsep that skips empty tokens.
char* StrSepNonEmpty(char** cursor, const char* delimiters);

// The full precheck run mode: may the update start, and what the user reads.
#pragma once

#include <cstddef>

inline constexpr const char* kPrecheckReasonFile = "/tmp/customized_reason";

inline constexpr int kPrecheckResultOk = 0;
// Blocked, warned or failed: the reason file tells which.
inline constexpr int kPrecheckResultStop = 62;

// kPrecheckResultOk when there is nothing to report, else kPrecheckResultStop.
// programPath is the program as invoked (-p): its directory holds the patch and
// the texts, read in language lang.
int CheckPackageSizeFullVolume(const char* programPath, const char* lang);

// Copies text into out (size bytes, always terminated, cut to fit) with its
// first "%s" replaced by arg and every "%%" by "%". Texts of the strings files
// are data, never printf formats: every other byte, any other '%' included,
// is copied as it stands. The length of the result.
size_t PrecheckFormatText(char* out, size_t size, const char* text, const char* arg);

// The oldest release a system of this version value and build may be updated
// from ("2.1", "4.3", "5.0", "5.2-5565" or "6.0-7321").
const char* PrecheckMinVersionLabel(int version, int buildnumber);

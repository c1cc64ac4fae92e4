// The full precheck run mode: may the update start, and what the user reads.
#pragma once

inline constexpr const char* PRECHECK_REASON_FILE = "/tmp/customized_reason";

// 0 nothing to report, 62 blocked, warned or failed.
int CheckPackageSizeFullVolume();

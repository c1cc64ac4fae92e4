// Status channels of a run: progress file, update log, message file.
#pragma once

inline constexpr const char* kUpdtProgressFile = "/tmp/update.progress";
inline constexpr const char* kUpdtMessageFile = "/tmp/update.message";
inline constexpr const char* kUpdtUpdateLog = "/var/log/quilupdate.log";
inline constexpr const char* kUpdtMessageKey = "extramsg";

// Progress values above this are written as this.
inline constexpr int kUpdtProgressMax = 100;
// A busy progress file is retried this many times, pausing after each refusal.
inline constexpr int kUpdtProgressLockRetries = 20;
inline constexpr unsigned kUpdtProgressLockPauseUs = 337;

// Appends "<local time>\t<text>" to the update log; failures are swallowed.
void UPDTLog(const char* text);
// Writes the record "<letter>:<value>:      " at the start of the progress file.
void UPDTSetProgress(char stage, int value);
// 0, -1 cannot open/create, -2 lock not had, -3 write failed.
int UPDTLockedWrite(const char* path, const char* text, bool wait);
// Sets "extramsg" in the message file; a failure is logged (from the caller's
// file and line) and otherwise ignored.
void UPDTSetExtraMessage(const char* text, const char* callerFile, int callerLine);
#define UPDT_SET_EXTRA_MESSAGE(text) UPDTSetExtraMessage((text), __FILE_NAME__, __LINE__)

// The same channels with the file named, so they can be exercised on any path.
void UPDTLogTo(const char* logPath, const char* text);
int UPDTSetProgressTo(const char* progressPath, char stage, int value);
int UPDTSetExtraMessageIn(const char* messagePath, const char* text, const char* callerFile,
                          int callerLine);

// A set of files on a boot partition replaced as one, so that a crash or a
// power cut at any moment leaves the old set or the new set whole.
//
// Each new file is copied (by the copy tool) to a work name beside its final
// name and flushed; each old file is linked under a second name; the new files
// are renamed over the old ones back to back; one flush of the directory makes
// the new names durable; only then are the second names removed (and the
// directory flushed again), so no name can ever point at a freed inode. A partition without
// room for the new set beside the old one gets the files one at a time, each
// still whole.
#pragma once

#include <string>

struct BootSetFile;
// Makes the new content of file at target (its work name beside the final
// name), the way its caller's command line names the copy. 0 when made.
using BootSetCopier = int (*)(const BootSetFile& file, const char* target);

// One file of a set.
struct BootSetFile {
    // The new content: absolute, or a name in workDir. Null: the name is
    // removed with the set (a file the set no longer holds).
    const char* source;
    const char* name;  // its name in the set's directory
    bool preserve;     // take the source's mode, owner and times (as "cp -a"); otherwise
                       // an existing file keeps its mode (as "cp -f")
    // Null: "/bin/cp" with "-af" or "-f" by argument vector.
    BootSetCopier copy = nullptr;
    // Where the copy starts (null: the caller's working directory), so that a
    // bare source names a file of that directory.
    const char* workDir = nullptr;
};

// The path of file's source as this process opens it.
std::string QUILBootSetSourcePath(const BootSetFile& file);

// Work names beside a file's final name: the new file before its rename, and
// the old file until the directory that drops it is durable. A run cut short
// leaves them; the next replace of the same name removes them first.
inline constexpr const char* kBootSetNewSuffix = ".upd-new";
inline constexpr const char* kBootSetOldSuffix = ".upd-old";

// Replaces the files of dir (a directory on one file system) by copies of
// their sources, as one set. 0 when every file was replaced. -1 when one was
// not: *failed (when given) is its index. A failure before the renames (a
// source that cannot be read, a write error) leaves the old set whole and no
// work file. After a fallback to one file at a time, the files before the
// failed one are new. Logs its fallback, never a failure: the caller does.
int QUILBootSetReplace(const char* dir, const BootSetFile* files, int count, int* failed);

// The steps of a replace, in the order they run, for tests that hold the
// order against a crash.
enum class BootSetStep {
    kSyncNew,    // a new file is flushed (name: final name)
    kLinkOld,    // an old file gets its second name
    kRename,     // a new file is renamed over its final name
    kSyncDir,    // the directory is flushed (name: the directory)
    kUnlinkOld,  // a second name is removed
    kRemoveOld,  // no room: an old file is removed before its new one is written
};
using BootSetObserver = void (*)(BootSetStep step, const char* name);
// Calls observer just before each step; null stops it.
void QUILBootSetObserve(BootSetObserver observer);

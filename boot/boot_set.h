// A set of files on a boot partition replaced as one, so that a kill or a
// power cut at any moment leaves the old set or the new set whole.
//
// Each new file is copied (by the copy tool) to a work name beside its final
// name and flushed; each old file is linked under a second name; the
// directory is flushed. A set of more than one file then gets its intent
// record (boot/boot_set_record.h), flushed: the commit point. The new files
// are renamed over the old ones (and removed members unlinked) back to back,
// the directory is flushed, and only then do the record and the second names
// go (and the directory is flushed again), so no name can ever point at a
// freed inode. Whoever mounts the partition next settles what a cut replace
// left: with the record it completes the new set, without it the work names
// are dropped and the final names hold the set they held. A partition
// without room for the new set beside the old one gets the files one at a
// time, each still whole.
#pragma once

#include <string>

#include "boot/boot_set_record.h"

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

// Replaces the files of dir (a directory on one file system) by copies of
// their sources, as one set, after settling what a cut replace left in dir.
// 0 when every file was replaced. -1 when one was not: *failed (when given)
// is its index. A failure before the commit point (a source that cannot be
// read, a write error, no room) leaves the old set whole and no work file. A
// member that cannot be put in place after it leaves the other members new
// (the caller restores); a directory that cannot be flushed after it leaves
// the record and the work names, which the next settle of dir completes
// (a single file needs no record: its rename is its commit). Without room
// for the new set beside the old one
// the files go one at a time, and only when each new file fits in the room
// its old one frees: otherwise nothing is changed. After a failure in that
// mode the files before the failed one are new. Logs its fallback, never a
// failure: the caller does.
int QUILBootSetReplace(const char* dir, const BootSetFile* files, int count, int* failed);

// Settles what a replace cut short left in dir: with a record that checks
// out the replace is completed (the new set), otherwise the work names are
// dropped and the final names keep the set they hold. A record that does not
// check out is never followed: it is dropped with the work names. Logs what
// it did ("settled an interrupted replace on <dir>: ..."). Every member is
// tried. 0 when dir holds no record and no work name (or does not exist),
// -1 when the recorded replace could not be completed: the record and the
// work names then stay for the next try, and the set is not handed on.
int QUILBootSetSettle(const char* dir);
// The same for every directory of a mounted boot or factory partition that
// sets are written in: its root and "EFI/boot/". 0, or -1 when either failed.
int QUILBootSetSettleMount(const char* mountPoint);

// The steps of a replace, in the order they run, for tests that hold the
// order against a crash. A settle that completes a set runs the steps from
// kRename on.
enum class BootSetStep {
    kSyncNew,      // a new file is flushed (name: final name)
    kLinkOld,      // an old file gets its second name
    kSyncDir,      // the directory is flushed (name: the directory)
    kWriteRecord,  // the intent record is written and flushed (name: the directory)
    kRename,       // a new file is renamed over its final name, or a removed member unlinked
    kDropRecord,   // the intent record is removed (name: the directory)
    kUnlinkOld,    // a second name is removed
    kRemoveOld,    // no room: an old file is removed before its new one is written
};
using BootSetObserver = void (*)(BootSetStep step, const char* name);
// Calls observer just before each step; null stops it.
void QUILBootSetObserve(BootSetObserver observer);

// The intent record of a boot set replace: the members of the set, written and
// flushed in the set's directory once every new file and every second name is
// durable, and before the first rename. Whoever finds it completes the
// replace; without it the work names of the directory come from before that
// point and the final names still hold the old set.
#pragma once

#include <string>
#include <vector>

// The record's name in the set's directory. It is written under the name
// that ends in the new-file suffix, flushed, and renamed into place, so the
// record's name only ever holds a whole, flushed record.
inline constexpr const char* kBootSetRecordName = ".upd-set";

// Work names beside a file's final name: the new file before its rename, and
// the old file until the directory that drops it is durable.
inline constexpr const char* kBootSetNewSuffix = ".upd-new";
inline constexpr const char* kBootSetOldSuffix = ".upd-old";

// One member of a recorded set: its name gets the new file, or is removed.
struct BootSetRecordMember {
    std::string name;
    bool remove = false;
};

// Whether name can be a member: a plain name in the directory that is not a
// work name and not the record's.
bool BootSetMemberNameValid(const std::string& name);
// Whether name is a work name: ends in either suffix (the record's own
// unfinished copy included).
bool BootSetIsWorkName(const std::string& name);

// The record's bytes: a first line that says it is ours, one line per member
// ("new <name>" or "remove <name>") and a last line with the count of members
// and a checksum of the lines before it.
std::string BootSetRecordFormat(const std::vector<BootSetRecordMember>& members);
// Reads members back from text. False when the text is not such a record or
// does not check out: a member name that is not valid, a count or checksum
// that does not match, anything after the last line.
bool BootSetRecordParse(const std::string& text, std::vector<BootSetRecordMember>* members);

enum class BootSetRecordState { kAbsent, kValid, kDamaged };
// Reads the record of dirfd, never through a link and never blocking on
// what stands at its name: anything there but a regular file that parses
// is damaged.
BootSetRecordState BootSetRecordRead(int dirfd, std::vector<BootSetRecordMember>* members);
// Writes the record durably: its new copy written and flushed, renamed into
// place, the directory flushed. 0, or -1 with errno (no record then).
int BootSetRecordWrite(int dirfd, const std::vector<BootSetRecordMember>& members);

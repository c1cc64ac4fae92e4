/*
 * Builds, checks, reads and writes the intent record of a boot set replace. BootSetRecordFormat
 * emits a header line, one tagged line per member and an end line carrying the member count and an
 * FNV-1a checksum of everything before it. BootSetRecordParse splits off that end line, re-parses
 * the body and accepts the text only if a freshly formatted end line matches byte for byte, so an
 * edited, duplicated or cut record is refused. BootSetRecordRead bounds and reads the file whole
 * before parsing. BootSetRecordWrite writes under a temporary name through the durable-file
 * helpers, then flushes the directory.
 */
#include "boot/boot_set_record.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <set>

#include "lib/core/durable_file.h"
#include "lib/core/scoped.h"

namespace {

constexpr const char* kRecordHeader = "updater boot set replace 1";
constexpr const char* kNewTag = "new ";
constexpr const char* kRemoveTag = "remove ";
constexpr const char* kEndTag = "end ";
// A record names a handful of files; anything larger is not ours.
constexpr size_t kRecordMaxBytes = 64 * 1024;
constexpr mode_t kRecordMode = 0600;
// With O_NOFOLLOW a symlink at the name fails to open, and since that error is not ENOENT, the
// record reads as damaged; O_NONBLOCK keeps a FIFO there from stalling the open.
constexpr int kRecordReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
// A member name leaves room for the longer suffix.
constexpr size_t kMemberNameMax = NAME_MAX - 8;

// 64-bit FNV-1a: a record that a disk or another writer changed does not
// check out.
uint64_t Checksum(const std::string& text) {
    // These are the standard FNV-1a 64-bit offset basis and prime; xor comes before multiply,
    // which is the 1a order.
    uint64_t hash = 14695981039346656037ULL;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    return hash;
}

std::string EndLine(size_t count, uint64_t checksum) {
    char line[64];
    // The checksum is always 16 zero-padded hex digits, so parse can rebuild this line and compare
    // it whole; two members give "end 2 " plus 16 hex digits plus a line feed.
    snprintf(line, sizeof(line), "%s%zu %016" PRIx64 "\n", kEndTag, count, checksum);
    return line;
}

bool EndsWith(const std::string& text, const char* suffix) {
    // The size must be strictly greater, so a name that is only the suffix, such as ".upd-new", is
    // not a work name.
    const std::string tail(suffix);
    return text.size() > tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The member named by one line, or false when the line is not a member line.
bool ParseMember(const std::string& line, BootSetRecordMember* member) {
    for (const char* tag : {kNewTag, kRemoveTag}) {
        const std::string prefix(tag);
        if (line.compare(0, prefix.size(), prefix) == 0) {
            member->name = line.substr(prefix.size());
            // This compares pointers, which holds because tag is one of the same two constants.
            member->remove = tag == kRemoveTag;
            return BootSetMemberNameValid(member->name);
        }
    }
    return false;
}

}  // namespace

bool BootSetMemberNameValid(const std::string& name) {
    // The three-argument string keeps the NUL in the search set, where a plain literal would end
    // at it; kMemberNameMax leaves the 8 characters a suffix adds.
    return !name.empty() && name.size() <= kMemberNameMax && name != "." && name != ".." &&
           name.find_first_of(std::string("/\n\0", 3)) == std::string::npos &&
           name != kBootSetRecordName && !BootSetIsWorkName(name);
}

bool BootSetIsWorkName(const std::string& name) {
    return EndsWith(name, kBootSetNewSuffix) || EndsWith(name, kBootSetOldSuffix);
}

std::string BootSetRecordFormat(const std::vector<BootSetRecordMember>& members) {
    std::string text = std::string(kRecordHeader) + "\n";
    for (const BootSetRecordMember& m : members) {
        text += (m.remove ? kRemoveTag : kNewTag) + m.name + "\n";
    }
    // The checksum covers the header and member lines only, never the end line itself.
    return text + EndLine(members.size(), Checksum(text));
}

bool BootSetRecordParse(const std::string& text, std::vector<BootSetRecordMember>* members) {
    members->clear();
    if (text.empty() || text.back() != '\n') {
        return false;
    }
    // The body is everything up to the last line, which must sum it up.
    const size_t lastStart = text.rfind('\n', text.size() - 2);
    if (lastStart == std::string::npos) {
        return false;
    }
    const std::string body = text.substr(0, lastStart + 1);
    std::vector<BootSetRecordMember> parsed;
    std::set<std::string> names;
    size_t at = 0;
    bool first = true;
    // The body always ends in a line feed, so find inside this loop never returns npos.
    while (at < body.size()) {
        const size_t end = body.find('\n', at);
        const std::string line = body.substr(at, end - at);
        at = end + 1;
        if (first) {
            if (line != kRecordHeader) {
                return false;
            }
            first = false;
            continue;
        }
        BootSetRecordMember member;
        // Duplicate names fail through the set, since one name cannot be both new and removed.
        if (!ParseMember(line, &member) || !names.insert(member.name).second) {
            return false;
        }
        parsed.push_back(member);
    }
    // If first is still true, the body had no header.
    if (first || text.substr(lastStart + 1) != EndLine(parsed.size(), Checksum(body))) {
        return false;
    }
    *members = std::move(parsed);
    return true;
}

BootSetRecordState BootSetRecordRead(int dirfd, std::vector<BootSetRecordMember>* members) {
    members->clear();
    ScopedFd fd(openat(dirfd, kBootSetRecordName, kRecordReadFlags));
    if (fd.fd < 0) {
        // Only a missing file counts as absent; any other open error is damaged.
        return errno == ENOENT ? BootSetRecordState::kAbsent : BootSetRecordState::kDamaged;
    }
    struct stat st;
    // The size is checked before the buffer is allocated from it.
    if (fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<size_t>(st.st_size) > kRecordMaxBytes) {
        return BootSetRecordState::kDamaged;
    }
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
        ssize_t n = pread(fd.fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A zero read means the file shrank under us, so the text is incomplete.
        if (n <= 0) {
            return BootSetRecordState::kDamaged;
        }
        got += static_cast<size_t>(n);
    }
    return BootSetRecordParse(text, members) ? BootSetRecordState::kValid
                                             : BootSetRecordState::kDamaged;
}

int BootSetRecordWrite(int dirfd, const std::vector<BootSetRecordMember>& members) {
    const std::string text = BootSetRecordFormat(members);
    // The temporary name ends in the new-file suffix, so a settle treats a half-written record as
    // a work name.
    const std::string temp = std::string(kBootSetRecordName) + kBootSetNewSuffix;
    DurableFile file;
    if (DurableOpenAt(&file, dirfd, kBootSetRecordName, temp.c_str(), kRecordMode) != 0 ||
        DurableWriteAll(file.fd.fd, text.data(), text.size()) != 0 || DurableSync(&file) != 0 ||
        DurableCommit(&file, kBootSetRecordName) != 0) {
        return -1;
    }
    return DurableSyncDir(dirfd);
}

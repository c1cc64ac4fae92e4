// The intent record of a boot set replace: what it says back, and every way
// a record that is not whole and ours is refused.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boot/boot_set_record.h"

namespace {

// Four members in a fixed order, with only "vendor" marked for removal, so the record has both
// line kinds and its count line reads "end 4".
const std::vector<BootSetRecordMember> kMembers = {
    {"zImage", false}, {"rd.gz", false}, {"vendor", true}, {"checksum.quil", false}};

// The whole record with `from` replaced by `to` (first match).
std::string Edited(const std::string& from, const std::string& to) {
    std::string text = BootSetRecordFormat(kMembers);
    size_t at = text.find(from);
    // When `from` does not occur, a short marker text stands in for the whole record, so a case
    // built from it is still not a valid record.
    return at == std::string::npos ? "(no " + from + ")" : text.replace(at, from.size(), to);
}

TEST(BootSetRecord, AWholeRecordReadsBackItsMembers) {
    const std::string text = BootSetRecordFormat(kMembers);
    std::vector<BootSetRecordMember> members;
    ASSERT_TRUE(BootSetRecordParse(text, &members)) << text;
    ASSERT_EQ(members.size(), kMembers.size());
    for (size_t i = 0; i < members.size(); ++i) {
        EXPECT_EQ(members[i].name, kMembers[i].name);
        EXPECT_EQ(members[i].remove, kMembers[i].remove);
    }
    // Only the text before the "end " line is compared: one header line, then one "new" or
    // "remove" line per member in input order.
    EXPECT_EQ(text.substr(0, text.find("end ")),
              "updater boot set replace 1\nnew zImage\nnew rd.gz\nremove vendor\n"
              "new checksum.quil\n");
}

TEST(BootSetRecord, ARecordThatIsNotWholeAndOursIsRefused) {
    const std::string whole = BootSetRecordFormat(kMembers);
    // Everything up to but not including the closing "end " line.
    const std::string body = whole.substr(0, whole.find("end "));
    struct Case {
        const char* what;
        std::string text;
    };
    const Case cases[] = {
        {"empty", ""},
        {"another program's file", "GRUB_VERSION=4\n"},
        {"no last line", body},
        {"cut inside the last line", whole.substr(0, whole.size() - 5)},
        {"no line end at the end", whole.substr(0, whole.size() - 1)},
        {"a member name changed", Edited("rd.gz", "rd.gx")},
        {"a member's kind changed", Edited("remove vendor", "new vendor")},
        {"a member dropped", Edited("new rd.gz\n", "")},
        {"another header", Edited("replace 1", "replace 2")},
        {"bytes after the last line", whole + "new extra\n"},
        {"the count of another record", Edited("end 4", "end 3")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The vector starts non-empty so each case also shows that a refused parse leaves it
        // empty.
        std::vector<BootSetRecordMember> members = {{"left", false}};
        EXPECT_FALSE(BootSetRecordParse(c.text, &members)) << c.text;
        EXPECT_TRUE(members.empty());
    }
}

// A record that checks out still names only plain members of its directory:
// no path, no work name, no second mention.
TEST(BootSetRecord, OnlyPlainNamesOfTheDirectoryAreMembers) {
    struct Case {
        const char* name;
        bool valid;
    };
    const Case cases[] = {
        {"zImage", true},
        {"grub_cksum.quil", true},
        {"", false},
        {".", false},
        {"..", false},
        {"../etc/shadow", false},
        {"EFI/boot", false},
        {"a.upd-new", false},
        {"a.upd-old", false},
        {".upd-set", false},
        {".upd-set.upd-new", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BootSetMemberNameValid(c.name), c.valid);
        std::vector<BootSetRecordMember> members;
        // A one-member record built around each name must parse exactly when the name check
        // accepts it.
        EXPECT_EQ(BootSetRecordParse(BootSetRecordFormat({{c.name, false}}), &members), c.valid);
    }
    // A name may appear only once, even when its two mentions differ in kind.
    const std::vector<BootSetRecordMember> twice = {{"zImage", false}, {"zImage", true}};
    std::vector<BootSetRecordMember> members;
    EXPECT_FALSE(BootSetRecordParse(BootSetRecordFormat(twice), &members));
    EXPECT_TRUE(BootSetIsWorkName(".upd-set.upd-new"));
    EXPECT_FALSE(BootSetIsWorkName("zImage"));
}

}  // namespace

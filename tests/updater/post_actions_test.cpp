/*
 * Pins the embedded PostgreSQL dump script text: 431 bytes in eleven lines, each ending in a
 * space, with the data path line and the two init-script choices at fixed positions.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "updater/post_actions_internal.h"

namespace {

TEST(DumpScript, IsElevenBlankEndedLinesOf431Bytes) {
    std::string text = kPgsqlDumpScriptText;
    EXPECT_EQ(text.size(), 431u);
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline strips the newline, so line.back() is the last character before it.
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 11u);
    for (const std::string& line : lines) {
        EXPECT_EQ(line.back(), ' ') << line;
    }
    EXPECT_EQ(lines[2], "PGDATA=\"`/usr/bin/readlink ${_PGDATA}`\" ");
    EXPECT_EQ(lines[4], "\tPGSQL_SCRIPT=\"/usr/quil/etc.defaults/rc.sysv/S20pgsql.sh\" ");
    EXPECT_EQ(lines[6], "\tPGSQL_SCRIPT=\"/usr/quil/etc.defaults/rc.sysv/pgsql.sh\" ");
}

}  // namespace

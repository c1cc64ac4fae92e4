/*
 * Host tests for the shell helpers. UPDTShellQuote is checked by handing its output to a real
 * /bin/sh and comparing what comes back. ShellOutput runs that shell directly from an argument
 * vector, so the quoting is judged without going through any helper under test. UPDTShellStatus
 * and UPDTExecute are checked against one table of exit statuses, and the last test checks that an
 * overlong mount point makes UPDTUmount refuse to run.
 */
#include "lib/updater_base/shell.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "temp_dir.h"

namespace {

// Runs "/bin/sh -c <line>" by argument vector and returns what it printed.
std::string ShellOutput(const std::string& line) {
    int out[2];
    if (pipe(out) != 0) {
        return "<pipe failed>";
    }
    pid_t pid = fork();
    if (pid == 0) {
        // The child's stdout becomes the pipe's write end, and both original descriptors are
        // closed. The parent then sees EOF once the child and anything it starts have closed
        // stdout.
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl fails; _exit ends the forked child without running the test
        // process's exit handlers or flushing its stdio buffers.
        _exit(127);
    }
    close(out[1]);
    std::string printed;
    char buffer[4096];
    ssize_t got;
    while ((got = read(out[0], buffer, sizeof(buffer))) > 0) {
        printed.append(buffer, static_cast<size_t>(got));
    }
    close(out[0]);
    int status;
    waitpid(pid, &status, 0);
    return printed;
}

TEST(ShellQuote, HostileValuesReachTheCommandAsOneLiteralWord) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string marker = dir.path("pwned");
    const std::string values[] = {
        "",
        "plain",
        "with blank  and\ttab",
        "it's",
        "'",
        "''",
        "'\\''",
        "a'b'c'",
        "$(touch " + marker + ")",
        "`touch " + marker + "`",
        "x; touch " + marker,
        "x && touch " + marker + " || touch " + marker,
        "line one\nline two\n",
        "$HOME ${PATH} $1 $@ $$",
        "\"double\" \\back\\slash\\",
        "* ? [a-z] ~ ! # %s -n",
        "> " + marker,
        std::string(3000, '\''),
        "\x01\x7f\xff bytes",
    };
    for (const std::string& value : values) {
        SCOPED_TRACE(value);
        std::string quoted = UPDTShellQuote(value.c_str());
        EXPECT_EQ(ShellOutput("printf %s " + quoted), value);
        // set -- turns the expanded text into positional parameters, so $# counts the words the
        // shell actually produced. A result of 1 means no field splitting or globbing took place,
        // even for the empty string and the 3000 quotes.
        EXPECT_EQ(ShellOutput("set -- " + quoted + "; echo $#"), "1\n");
    }
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "a quoted value ran a command";
}

TEST(ShellQuote, ExactForm) {
    EXPECT_EQ(UPDTShellQuote("/volume1/upd@te"), "'/volume1/upd@te'");
    EXPECT_EQ(UPDTShellQuote("it's"), "'it'\\''s'");
    EXPECT_EQ(UPDTShellQuote(""), "''");
    EXPECT_EQ(UPDTShellQuote(nullptr), "''");
}

struct ExecuteCase {
    const char* line;
    int status;   // UPDTShellStatus
    int execute;  // UPDTExecute
};

TEST(ShellCommand, ExitStatusJudgesTheCommand) {
    // The shell reduces exit statuses modulo 256, so 300 becomes 44, and a shell killed by signal
    // N reports 128+N. UPDTExecute turns every non-zero status into -1, and a null line gives -1
    // from both helpers.
    const ExecuteCase cases[] = {
        {"exit 0", 0, 0},
        {"true", 0, 0},
        {"exit 1", 1, -1},
        {"exit 255", 255, -1},
        {"exit 300", 300 % 256, -1},
        {"/nonexistent/program", 127, -1},
        // A shell killed by a signal has not succeeded.
        {"kill -TERM $$", 128 + SIGTERM, -1},
        {"kill -KILL $$", 128 + SIGKILL, -1},
    };
    for (const ExecuteCase& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(UPDTShellStatus(c.line), c.status);
        EXPECT_EQ(UPDTExecute(c.line), c.execute);
    }
    EXPECT_EQ(UPDTShellStatus(nullptr), -1);
    EXPECT_EQ(UPDTExecute(nullptr), -1);
}

TEST(ShellCommand, RunsInTheCurrentDirectoryWithTheShell) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string file = dir.path("made by shell");
    std::string line = "cd " + UPDTShellQuote(dir.root().c_str()) + " && echo ok > " +
                       UPDTShellQuote("made by shell");
    EXPECT_EQ(UPDTExecute(line.c_str()), 0);
    EXPECT_EQ(ReadFileBytes(file), "ok\n");
}

TEST(ShellCommand, AMountPointTooLongForTheCommandLineIsNotRun) {
    // Cut short, the quoted word could name another mount point.
    std::string mountPoint(kUpdtCommandLineSize, 'a');
    EXPECT_EQ(UPDTUmount(mountPoint.c_str(), false), -1);
}

}  // namespace

// The hook dispatcher: picks the entries of a table that apply to the installed
// build and runs each in a child process of its own.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "hooks/hooks.h"
#include "lib/core/key_value.h"
#include "lib/core/log.h"
#include "lib/core/proc.h"
#include "version/version_info.h"

namespace {

constexpr const char* kBuildNumberKey = "buildnumber";
constexpr int kBuildNumberSize = 16;

}  // namespace

uint32_t UPDTInstalledBuild(const char* versionPath) {
    char text[kBuildNumberSize] = {};
    // On failure the text is emptied, so strtol returns 0; the same happens with text that has no
    // leading digits.
    if (QLIBCFileGetKeyValue(versionPath, kBuildNumberKey, text, sizeof(text), 0) < 0) {
        ULOG("Failed to get buildnum from %s", versionPath);
        text[0] = '\0';
    }
    return static_cast<uint32_t>(strtol(text, nullptr, 10));
}

int UPDTRunHookAction(HookAction action) {
    // Buffered output must not be written a second time by the child.
    fflush(nullptr);
    pid_t pid = QLIBCProcForkCloseIO();
    if (pid < 0) {
        ULOG("fork failed");
        return -1;
    }
    if (pid == 0) {
        // Only the low 8 bits of the action's result survive as the exit status, so a result of -1
        // reaches the parent as 255.
        _exit(action() & 0xFF);
    }
    int status = 0;
    pid_t waited;
    // The wait is retried when a signal interrupts it.
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) {
        ULOG("Failed to wait for hook process %d, errno=%d", static_cast<int>(pid), errno);
        return -1;
    }
    // A hook that crashed did not do its work: that is a failure, never success.
    if (!WIFEXITED(status)) {
        // With no wait options the child either exited or was killed, so the signal number is
        // always the one logged here.
        ULOG("hook process ended by signal %d", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        return -1;
    }
    return WEXITSTATUS(status);
}

int UPDTRunHookEntry(const HookEntry* entry, uint32_t installedBuild) {
    if (entry == nullptr) {
        ULOG("bad parameter");
        return -1;
    }
    // With installed build 23722, an entry for 23722 still runs and is skipped from 23723 on. An
    // unreadable build gives 0, so every entry runs.
    if (entry->build != 0) {
        if (entry->build < installedBuild) {
            return 0;
        }
        ULOG("execute hook action for version: %d", static_cast<int>(entry->build));
    }
    int ret = UPDTRunHookAction(entry->action);
    if (ret != 0) {
        ULOG("failed to execute action: %d", static_cast<int>(entry->build));
        return ret;
    }
    return 0;
}

int UPDTRunHookTable(const HookEntry* table, int kind, uint32_t installedBuild) {
    // The walk stops at the entry with a null action; every entry before it runs in table order.
    for (const HookEntry* entry = table; entry->action != nullptr; ++entry) {
        int ret = UPDTRunHookEntry(entry, installedBuild);
        if (ret == 0) {
            continue;
        }
        // In a pre-update run only a hard hook stops the run, and a failing soft hook is passed
        // over without a log. In a post-update run every failure is logged, the loop goes on, and
        // the result is still 0.
        if (kind == kHookRunPre) {
            if (entry->kind == kHookKindHard) {
                ULOG("upgrade flow is interruptted by hard type pre-hook, err=%d", ret);
                return ret;
            }
        } else {
            ULOG("post-hook of version %d failed, err=%d", static_cast<int>(entry->build), ret);
        }
    }
    return 0;
}

int UPDTRunHooks(int kind) {
    // Any kind other than kHookRunPre selects the post-update table.
    uint32_t build = UPDTInstalledBuild(kSystemVersionFile);
    return UPDTRunHookTable(kind == kHookRunPre ? kUPDTPreHooks : kUPDTPostHooks, kind, build);
}

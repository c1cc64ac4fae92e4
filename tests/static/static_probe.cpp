// orx-static-probe: linked statically as the program is, it checks what works
// differently there. Nothing may load a shared library: ICU is reported as
// absent instead, and a child that takes its owner's credentials gets them
// from the account files. Run it in a device whose name service is switched
// off (/etc/nsswitch.conf naming a service that does not exist): a lookup
// through the name service then finds no user, and the child would run with
// the script's group instead of the one "/etc/passwd" gives its owner.
// Exits 0 when every check holds, 77 when not run as root (taking another
// user's credentials needs root), else 1.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/core/lib_error.h"
#include "lib/core/proc.h"
#include "lib/core/program_image.h"
#include "lib/core/unicode.h"

namespace {

constexpr int kSkipped = 77;
constexpr uid_t kNobody = 65534;
// The script's group: no account has it as its primary group.
constexpr gid_t kScriptGroup = 4242;
constexpr const char* kPasswdFile = "/etc/passwd";

int failures = 0;

void Check(bool holds, const char* what) {
    if (!holds) {
        fprintf(stderr, "static probe: %s\n", what);
        ++failures;
    }
}

std::string ReadAll(FILE* stream) {
    std::string text;
    char buffer[256];
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), stream)) > 0) {
        text.append(buffer, got);
    }
    return text;
}

// The primary group "/etc/passwd" gives uid, read here without the name
// service; -1 when it has no entry.
long PrimaryGroupOf(uid_t uid) {
    FILE* accounts = fopen(kPasswdFile, "re");
    long gid = -1;
    while (const struct passwd* entry = accounts ? fgetpwent(accounts) : nullptr) {
        if (entry->pw_uid == uid) {
            gid = entry->pw_gid;
            break;
        }
    }
    if (accounts) {
        fclose(accounts);
    }
    return gid;
}

// Runs a script owned by nobody and another group with its owner's
// credentials; it prints the user and the group it ran with.
void CheckOwnerCredentials() {
    long ownerGroup = PrimaryGroupOf(kNobody);
    Check(ownerGroup >= 0, "nobody has no entry in /etc/passwd");
    char pattern[] = "/tmp/orx-static-probe.XXXXXX";
    if (!mkdtemp(pattern) || chmod(pattern, 0755) != 0) {
        Check(false, "no temporary directory");
        return;
    }
    std::string program = std::string(pattern) + "/whoami.sh";
    FILE* script = fopen(program.c_str(), "w");
    if (script) {
        fputs("#!/bin/sh\n/usr/bin/id -u; /usr/bin/id -g\n", script);
        fclose(script);
    }
    Check(script && chmod(program.c_str(), 0755) == 0 &&
              chown(program.c_str(), kNobody, kScriptGroup) == 0,
          "cannot make the script");
    FILE* stream = QLIBCProcPopen(program.c_str(), "rp", nullptr);
    Check(stream != nullptr, "the owner's child did not start");
    if (stream) {
        std::string ids = ReadAll(stream);
        Check(QLIBCProcPclose(stream) == 0, "the owner's child failed");
        Check(ids == std::to_string(kNobody) + "\n" + std::to_string(ownerGroup) + "\n",
              "the child did not run as the owner with the owner's group");
    }
    (void)unlink(program.c_str());
    (void)rmdir(pattern);
}

}  // namespace

int main() {
    if (geteuid() != 0) {
        return kSkipped;
    }
    Check(!QLIBCHasDynamicLoader(), "the probe names a dynamic loader: it is not static");
    LibErrorSet(0, "", 0);
    Check(QLIBCUnicodeUtf8StrCaseCmp("a", "B") == -2, "a comparison without ICU did not fail");
    Check(LibErrorCode() == ERR_OPEN, "a missing collator is not reported as such");
    char upper[8];
    Check(QLIBCUnicodeUtf8StrUpper("a", upper, sizeof(upper)) == -1,
          "upper-casing without ICU did not fail");
    CheckOwnerCredentials();
    return failures == 0 ? 0 : 1;
}

// Helpers for tests that run inside a simulated device (*_devtest binaries).
// Header-only, so a devtest needs no extra library: include "sim/sim_inside.h".
//
// The device's log socket and install flag are served from outside the
// device, asynchronously. SimInsideSync() waits until everything written to
// them so far has been recorded; the readers below call it first.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/sim_paths.h"

namespace orxsim {

inline constexpr int kInsideSyncTimeoutMs = 5000;

inline std::string SimInsideRead(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::vector<std::string> SimInsideLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// True when the device's supervisor has recorded every log line and install
// flag byte written before this call.
inline bool SimInsideSync() {
    static unsigned counter = 0;
    char token[64];
    snprintf(token, sizeof(token), "%d-%u", static_cast<int>(getpid()), ++counter);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", kDevLog);
    std::string msg = std::string(kSyncRequest) + token;
    ssize_t sent =
        sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    close(fd);
    if (sent != static_cast<ssize_t>(msg.size())) {
        return false;
    }
    for (int waited = 0; waited < kInsideSyncTimeoutMs; ++waited) {
        if (SimInsideRead(kDevSyncFile) == token) {
            return true;
        }
        timespec ms = {0, 1000000};
        nanosleep(&ms, nullptr);
    }
    return false;
}

// Removes the "<pri>Mmm dd hh:mm:ss ident[pid]: " prefix of a raw log line.
inline std::string SimSyslogText(const std::string& raw) {
    size_t pos = 0;
    if (!raw.empty() && raw[0] == '<') {
        size_t close = raw.find('>');
        if (close == std::string::npos) {
            return raw;
        }
        pos = close + 1;
    }
    // The timestamp is "Mmm dd hh:mm:ss " (16 characters).
    constexpr size_t kStampLength = 16;
    if (raw.size() >= pos + kStampLength && raw[pos + 3] == ' ' && raw[pos + 9] == ':' &&
        raw[pos + 12] == ':') {
        pos += kStampLength;
    }
    size_t colon = raw.find(": ", pos);
    if (colon == std::string::npos) {
        return raw.substr(pos);
    }
    return raw.substr(colon + 2);
}

// Number of log lines recorded so far: pass it to SimInsideSyslogSince() to
// see only what a test step logged.
inline size_t SimInsideSyslogMark() {
    SimInsideSync();
    return SimInsideLines(SimInsideRead(kDevSyslogLog)).size();
}

// Message texts (prefix removed) logged since the mark, in order.
inline std::vector<std::string> SimInsideSyslogSince(size_t mark = 0) {
    SimInsideSync();
    std::vector<std::string> lines = SimInsideLines(SimInsideRead(kDevSyslogLog));
    std::vector<std::string> out;
    for (size_t i = mark; i < lines.size(); ++i) {
        out.push_back(SimSyslogText(lines[i]));
    }
    return out;
}

// Bytes written to /proc/sys/kernel/quil_install_flag so far ("1" lock, "0" unlock).
inline std::string SimInsideInstallFlagWrites() {
    SimInsideSync();
    return SimInsideRead(kDevInstallFlagLog);
}

}  // namespace orxsim

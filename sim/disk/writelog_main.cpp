// orx-writelog: the logging disk. A FUSE file system that shows disk images
// as files and records, in order, every write and every fsync that reaches
// them (see sim/write_log.h). A loop device backed by one of its files turns
// each block write into a write here and each block flush into an fsync, so
// the log holds what a disk was asked to write and what it was asked to make
// durable. Files are opened with direct_io: no page cache lies between the
// loop device and this program, so writes arrive in the order the loop device
// issues them. Single-threaded, so the log order is the order of arrival.
//
//   orx-writelog --log LOG [--ready-fd N] [--fault FAULT]... [--arm PATH]
//                [--counts PATH] MOUNTPOINT NAME=IMAGE...
//
// Records are appended to LOG. --ready-fd: a byte is written to descriptor N
// once the file system is mounted, then N is closed. --fault: a fault to
// inject (sim/disk/disk_faults.h); a failed call changes nothing and is not
// logged. --arm: calls are counted and faults act only once PATH exists.
// --counts: the calls each image had while armed, kept up to date there.
// Runs until unmounted.
#define FUSE_USE_VERSION 31
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/device/sim_util.h"
#include "sim/disk/disk_faults.h"
#include "sim/disk/write_log.h"

namespace {

struct Disk {
    std::string name;
    orxsim::UniqueFd fd;
    off_t size = 0;
    orxsim::DiskCounts counts;
};

struct State {
    std::vector<Disk> disks;
    orxsim::UniqueFd log;
    std::vector<orxsim::DiskFault> faults;
    std::string armPath;
    bool armed = true;
    orxsim::UniqueFd counts;
};

State gState;

int Find(const char* path) {
    if (path[0] != '/') {
        return -1;
    }
    for (size_t i = 0; i < gState.disks.size(); ++i) {
        if (gState.disks[i].name == path + 1) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// A record that cannot be logged fails the operation: a log with a hole
// would make every crash state after it wrong.
int Log(char kind, size_t disk, uint64_t offset, const char* data, size_t length) {
    std::string record =
        orxsim::EncodeLogRecord(kind, static_cast<uint8_t>(disk), offset, data, length);
    return orxsim::WriteAllToFd(gState.log.Get(), record) ? 0 : -EIO;
}

// Rewritten after every counted call, so that the counts are there however
// the daemon ends (a stop that takes too long ends it with SIGKILL). They only
// grow, so the new text always covers the old.
void WriteCounts() {
    if (!gState.counts.Valid()) {
        return;
    }
    std::vector<std::pair<std::string, orxsim::DiskCounts>> counts;
    for (const Disk& d : gState.disks) {
        counts.emplace_back(d.name, d.counts);
    }
    std::string text = orxsim::FormatDiskCounts(counts);
    if (pwrite(gState.counts.Get(), text.data(), text.size(), 0) !=
        static_cast<ssize_t>(text.size())) {
        fprintf(stderr, "orx-writelog: cannot write the counts\n");
    }
}

bool Armed() {
    struct stat st;
    if (!gState.armed && lstat(gState.armPath.c_str(), &st) == 0) {
        gState.armed = true;
    }
    return gState.armed;
}

// Counts the call and gives the error an injected fault makes it fail with.
int Inject(uint64_t disk, orxsim::DiskOp op, uint64_t offset, uint64_t length) {
    if (!Armed()) {
        return 0;
    }
    Disk& d = gState.disks[disk];
    uint64_t* count = op == orxsim::DiskOp::kWrite   ? &d.counts.writes
                      : op == orxsim::DiskOp::kFlush ? &d.counts.flushes
                                                     : &d.counts.reads;
    ++*count;
    WriteCounts();
    return orxsim::DiskFaultError(gState.faults, d.name, op, *count, offset, length);
}

int GetAttr(const char* path, struct stat* st, fuse_file_info*) {
    memset(st, 0, sizeof(*st));
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    int i = Find(path);
    if (i < 0) {
        return -ENOENT;
    }
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_size = gState.disks[static_cast<size_t>(i)].size;
    return 0;
}

int ReadDir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, fuse_file_info*,
            fuse_readdir_flags) {
    if (strcmp(path, "/") != 0) {
        return -ENOENT;
    }
    filler(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    filler(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    for (const Disk& d : gState.disks) {
        filler(buf, d.name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    }
    return 0;
}

int Open(const char* path, fuse_file_info* fi) {
    int i = Find(path);
    if (i < 0) {
        return -ENOENT;
    }
    fi->fh = static_cast<uint64_t>(i);
    fi->direct_io = 1;
    return 0;
}

int Read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    if (int fault = Inject(fi->fh, orxsim::DiskOp::kRead, static_cast<uint64_t>(offset), size)) {
        return fault;
    }
    const Disk& d = gState.disks[fi->fh];
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(d.fd.Get(), buf + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -errno;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<int>(done);
}

int Write(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    const Disk& d = gState.disks[fi->fh];
    // The disk has a fixed size: nothing is written past its end.
    if (offset < 0 || offset > d.size || size > static_cast<size_t>(d.size - offset)) {
        return -ENOSPC;
    }
    if (int fault = Inject(fi->fh, orxsim::DiskOp::kWrite, static_cast<uint64_t>(offset), size)) {
        return fault;
    }
    size_t done = 0;
    while (done < size) {
        ssize_t n = pwrite(d.fd.Get(), buf + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n < 0 ? -errno : -EIO;
        }
        done += static_cast<size_t>(n);
    }
    int rc = Log(orxsim::kLogWrite, fi->fh, static_cast<uint64_t>(offset), buf, size);
    return rc < 0 ? rc : static_cast<int>(size);
}

int Fsync(const char*, int, fuse_file_info* fi) {
    if (int fault = Inject(fi->fh, orxsim::DiskOp::kFlush, 0, 0)) {
        return fault;
    }
    if (fdatasync(gState.disks[fi->fh].fd.Get()) != 0) {
        return -errno;
    }
    return Log(orxsim::kLogFlush, fi->fh, 0, nullptr, 0);
}

bool Setup(int argc, char** argv, std::string* mountpoint, int* readyFd) {
    std::string logPath;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        std::string a = argv[i];
        if (a == "--log" && i + 1 < argc) {
            logPath = argv[++i];
        } else if (a == "--ready-fd" && i + 1 < argc) {
            *readyFd = atoi(argv[++i]);
        } else if (a == "--fault" && i + 1 < argc) {
            orxsim::DiskFault fault;
            std::string err;
            if (!orxsim::ParseDiskFault(argv[++i], &fault, &err)) {
                fprintf(stderr, "orx-writelog: %s\n", err.c_str());
                return false;
            }
            gState.faults.push_back(fault);
        } else if (a == "--arm" && i + 1 < argc) {
            gState.armPath = argv[++i];
            gState.armed = false;
        } else if (a == "--counts" && i + 1 < argc) {
            gState.counts.Reset(
                open(argv[++i], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
            if (!gState.counts.Valid()) {
                fprintf(stderr, "orx-writelog: cannot open %s: %s\n", argv[i], strerror(errno));
                return false;
            }
        } else {
            return false;
        }
    }
    if (logPath.empty() || i + 1 >= argc) {
        return false;
    }
    *mountpoint = argv[i++];
    gState.log.Reset(
        open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!gState.log.Valid()) {
        fprintf(stderr, "orx-writelog: cannot open %s: %s\n", logPath.c_str(), strerror(errno));
        return false;
    }
    for (; i < argc; ++i) {
        std::string disk = argv[i];
        size_t eq = disk.find('=');
        if (eq == std::string::npos || eq == 0 || disk.find('/') < eq ||
            gState.disks.size() >= orxsim::kLogMaxDisks) {
            return false;
        }
        Disk d;
        d.name = disk.substr(0, eq);
        std::string image = disk.substr(eq + 1);
        d.fd.Reset(open(image.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
        struct stat st;
        if (!d.fd.Valid() || fstat(d.fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            fprintf(stderr, "orx-writelog: cannot open %s\n", image.c_str());
            return false;
        }
        d.size = st.st_size;
        if (Log(orxsim::kLogName, gState.disks.size(), 0, d.name.data(), d.name.size()) != 0) {
            return false;
        }
        gState.disks.push_back(std::move(d));
    }
    return !gState.disks.empty();
}

}  // namespace

int main(int argc, char** argv) {
    std::string mountpoint;
    int readyFd = -1;
    if (!Setup(argc, argv, &mountpoint, &readyFd)) {
        fprintf(stderr,
                "usage: orx-writelog --log LOG [--ready-fd N] [--fault FAULT]... [--arm PATH] "
                "[--counts PATH] MOUNTPOINT NAME=IMAGE...\n");
        return 2;
    }
    fuse_operations ops;
    memset(&ops, 0, sizeof(ops));
    ops.getattr = GetAttr;
    ops.readdir = ReadDir;
    ops.open = Open;
    ops.read = Read;
    ops.write = Write;
    ops.fsync = Fsync;
    char program[] = "orx-writelog";
    char* fuseArgv[] = {program, nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, fuseArgv);
    fuse* fs = fuse_new(&args, &ops, sizeof(ops), nullptr);
    if (fs == nullptr) {
        return 1;
    }
    if (fuse_mount(fs, mountpoint.c_str()) != 0) {
        fuse_destroy(fs);
        return 1;
    }
    (void)fuse_set_signal_handlers(fuse_get_session(fs));
    if (readyFd >= 0) {
        (void)orxsim::WriteAllToFd(readyFd, "1");
        close(readyFd);
    }
    int rc = fuse_loop(fs);
    fuse_remove_signal_handlers(fuse_get_session(fs));
    fuse_unmount(fs);
    fuse_destroy(fs);
    return rc == 0 ? 0 : 1;
}

// The work of one update run, read from its trace (strace -f -ttt -T -y -X raw
// of the calls below): what the floor program replays and what the run must
// wait for.
#pragma once

#include <string>
#include <vector>

namespace orxbench {

// The calls the trace must hold.
inline constexpr const char* kTracedCalls =
    "clone,clone3,fork,vfork,execve,wait4,fstat,newfstatat,fsync,fdatasync,syncfs,mount,"
    "umount2,"
    "nanosleep,clock_nanosleep";

struct RunWork {
    std::vector<std::string> plan;  // orx-floor's plan, in the run's order
    int children = 0;               // started by the run itself
    int flushes = 0;                // of files, directories and file systems, by the run itself
    int mounts = 0;                 // mount calls, by the run and its children
    double waitsMs = 0;             // the run's own pauses
    double decompressionMs = 0;     // start to reap of the child that runs xz
    double checksumsMs = 0;         // start to reap of every cksum child
};

// The work of the run whose trace is text; roots are the mount points the
// device has before the run (its volumes and "/").
RunWork ReadRunWork(const std::string& text, std::vector<std::string> roots);

}  // namespace orxbench

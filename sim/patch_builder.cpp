/*
 * Builds a patch directory inside a simulated device. BuildPatch stages every file of a PatchPlan
 * in a host directory that is also the device's /tmp. It can then pack hda1Files into an archive
 * with tar, generate a checksum.quil manifest from the files marked inManifest and copy in the
 * updater binary. A shell run inside the device then copies the staged tree to patch.dir. The
 * staging directory is removed whether or not the build succeeds.
 */
#include "sim/patch_builder.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "sim/cksum_crc.h"
#include "sim/sim_paths.h"
#include "sim/sim_util.h"

namespace orxsim {

namespace {

constexpr const char* kTar = "/usr/bin/tar";
constexpr const char* kStagePrefix = "/.orx-sim-patch-";

// Names may contain '/', so each file's parent directories are made first; the first failure stops
// the loop, with the failing call's errno in err.
bool StageFiles(const std::string& root, const std::vector<PatchFile>& files, std::string* err) {
    for (const PatchFile& f : files) {
        std::string path = root + "/" + f.name;
        if (!MakeDirs(DirName(path)) || !WriteWholeFile(path, f.content, f.mode)) {
            *err = "cannot stage " + f.name + ": " + strerror(errno);
            return false;
        }
    }
    return true;
}

bool StageArchive(const std::string& stage, const PatchPlan& patch, PatchFile* archive,
                  std::string* err) {
    // The tree sits beside the stage, not in it, so the loose archive files are never copied into
    // the patch; a tree left over from an earlier run is removed first.
    std::string tree = stage + ".hda1";
    RemoveTree(tree);
    if (!MakeDirs(tree) || !StageFiles(tree, patch.hda1Files, err)) {
        // StageFiles fills err when a file fails, so an empty err (BuildPatch clears it
        // beforehand) means MakeDirs failed.
        if (err->empty()) {
            *err = "cannot create " + tree;
        }
        return false;
    }
    archive->name = "hda1.tgz";
    std::string path = stage + "/" + archive->name;
    // -C with "." stores entries relative to the tree root, so a file "a/b" is archived as
    // "./a/b".
    int rc = RunProgram({kTar, "-C", tree, "-cJf", path, "."});
    RemoveTree(tree);
    if (rc != 0 || !ReadWholeFile(path, &archive->content)) {
        *err = "cannot make hda1.tgz (tar exit " + std::to_string(rc) + ")";
        return false;
    }
    archive->inManifest = patch.hda1InManifest;
    return true;
}

}  // namespace

KeyValues PatchPlan::DefaultPatchVersion() {
    return {
        {"majorversion", "7"},
        {"minorversion", "2"},
        {"buildphase", "GM"},
        {"buildnumber", "64570"},
        {"productversion", "7.2"},
        {"smallfixnumber", "0"},
        {"unique", "orx_x86_64_model"},
        {"extractsize", "20480"},
        {"packageextractsize", "1024"},
        {"indexdbextractsize", "0"},
        {"quilhdpackimgextractsize", "0"},
    };
}

void SetVersionValue(PatchPlan* plan, const std::string& key, const std::string& value) {
    for (auto& [k, v] : plan->version) {
        if (k == key) {
            v = value;
        }
    }
}

std::string KeyValueText(const KeyValues& values) {
    std::string text;
    for (const auto& [key, value] : values) {
        // e.g. {"buildphase","GM"} becomes buildphase="GM" and a newline; values are not escaped.
        text += key + "=\"" + value + "\"\n";
    }
    return text;
}

std::string ManifestText(const std::vector<PatchFile>& files, uint64_t samplePick, bool summary) {
    std::string text;
    long long sizes = 0, marks = 0, sums = 0;
    for (const PatchFile& f : files) {
        text += ManifestLine(f.name, f.content, samplePick);
        CksumSample s = SampleContent(f.content, samplePick);
        sizes += static_cast<long long>(f.content.size());
        // Totals for the summary line: sizes adds content lengths, marks adds each file's sample
        // offset to its length, sums adds the sample sums; e.g. files of 10 and 20 bytes with
        // offsets 3 and 5 give sizes 30 and marks 38.
        marks += static_cast<long long>(f.content.size()) + s.offset;
        sums += s.sum;
    }
    if (summary) {
        text += "#Quilcksum " + std::to_string(sizes) + " " + std::to_string(marks) + " " +
                std::to_string(sums) + "\n";
    }
    return text;
}

bool BuildPatch(SimDevice& device, const PatchPlan& patch, std::string* err) {
    static std::atomic<unsigned> counter{0};
    err->clear();
    // Staged in the device's /tmp, which is a plain directory of the device on
    // the host, then copied into place from inside the device.
    std::string name = kStagePrefix + std::to_string(getpid()) + "-" + std::to_string(++counter);
    std::string inside = std::string("/tmp") + name;
    std::string stage = device.Dir() + "/" + kTmpDir + name;
    RemoveTree(stage);
    if (!MakeDirs(stage)) {
        *err = "cannot create " + stage + ": " + strerror(errno);
        return false;
    }
    std::vector<PatchFile> all = patch.files;
    if (patch.writeVersion) {
        // VERSION gets the PatchFile defaults, so it is mode 0644 and left out of the manifest.
        all.push_back({"VERSION", KeyValueText(patch.version)});
    }
    bool ok = StageFiles(stage, all, err);
    // Setting hda1 with no hda1Files still builds an archive, of an empty tree.
    if (ok && (patch.hda1 || !patch.hda1Files.empty())) {
        PatchFile archive;
        ok = StageArchive(stage, patch, &archive, err);
        all.push_back(archive);
    }
    bool ownManifest = false;
    std::vector<PatchFile> listed;
    for (const PatchFile& f : all) {
        // A caller-supplied checksum.quil among the staged files suppresses the generated one.
        ownManifest = ownManifest || f.name == "checksum.quil";
        if (f.inManifest) {
            listed.push_back(f);
        }
    }
    if (ok && patch.manifest && !ownManifest) {
        ok = StageFiles(
            stage,
            {{"checksum.quil", ManifestText(listed, patch.samplePick, patch.manifestSummary)}},
            err);
    }
    if (ok && patch.updater) {
        std::string binary;
        ok = ReadWholeFile(UpdaterPath(), &binary) &&
             WriteWholeFile(stage + "/updater", binary, 0755);
        if (!ok) {
            *err = "cannot copy " + UpdaterPath() + ": " + strerror(errno);
        }
    }
    if (ok) {
        // $1 is the staging path and $2 the target; the old patch directory is deleted and its
        // parent created before cp -a copies the staged tree under the target name.
        SimResult r = device.Shell(
            "/bin/rm -rf -- \"$2\" && /bin/mkdir -p -- \"$(dirname -- \"$2\")\" && "
            "/bin/cp -a -- \"$1\" \"$2\"",
            {inside, patch.dir});
        ok = r.status == 0;
        if (!ok) {
            *err = "cannot place the patch at " + patch.dir + ": " + r.err;
        }
    }
    RemoveTree(stage);
    return ok;
}

}  // namespace orxsim

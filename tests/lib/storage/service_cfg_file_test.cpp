// Service configuration files addressed by path: validation against the
// schema, the atomic write, and the directory maker the write relies on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/core/lib_error.h"
#include "lib/storage/filesystem.h"
#include "lib/storage/service_cfg.h"
#include "lib/storage/service_cfg_write.h"
#include "lib/storage/storage_errors.h"

namespace {

namespace fs = std::filesystem;

// Each test gets its own fresh directory under /tmp, made before the test body runs and removed
// with everything in it afterwards, so no case sees another case's files.
class ServiceCfgFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/service_cfg_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    // Creates or truncates the named file in dir. The temporary stream closes at the end of the
    // statement, so the text is on disk before the path is returned.
    std::string Write(const std::string& name, const std::string& text) {
        const std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string dir;
};

// The smallest document the schema cases accept: auto_start as a string and init_job_map holding a
// non-empty upstart array.
constexpr const char* kValidBase = R"({"auto_start": "yes", "init_job_map": {"upstart": ["job"]}})";

// The cases set out the schema's rules. Both required keys must be present, and init_job_map must
// be an object with an upstart array. Every listed array must be non-empty and required_resource
// must be an object. Unknown keys such as pause are ignored, and anything that is not a JSON
// object is rejected.
TEST_F(ServiceCfgFileTest, ValidateSchemaCases) {
    struct Case {
        const char* json;
        int result;
    };
    const Case cases[] = {
        {kValidBase, 0},
        {R"({"auto_start": "no", "init_job_map": {"upstart": ["a"], "sysv": ["b"]},
             "required_resource": {"volume": ["v"], "share": ["s"], "custom": ["c"]},
             "required_quilservice": ["x"], "display_name": "X", "request_service": ["r"]})",
         0},
        // Required keys and holders.
        {R"({"init_job_map": {"upstart": ["job"]}})", -1},
        {R"({"auto_start": "yes"})", -1},
        {R"({"auto_start": "yes", "init_job_map": {}})", -1},
        {R"({"auto_start": "yes", "init_job_map": {"sysv": ["s"]}})", -1},
        // Wrong types and empty arrays.
        {R"({"auto_start": 1, "init_job_map": {"upstart": ["job"]}})", -1},
        {R"({"auto_start": "yes", "init_job_map": ["upstart"]})", -1},
        {R"({"auto_start": "yes", "init_job_map": {"upstart": []}})", -1},
        {R"({"auto_start": "yes", "init_job_map": {"upstart": "job"}})", -1},
        {R"({"auto_start": "yes", "init_job_map": {"upstart": ["j"]}, "stop_hook": []})", -1},
        {R"({"auto_start": "yes", "init_job_map": {"upstart": ["j"]}, "required_resource": 3})",
         -1},
        {R"({"auto_start": "yes", "init_job_map": {"upstart": ["j"]},
             "required_resource": {"volume": []}})",
         -1},
        // Unknown keys are no concern of the schema.
        {R"({"auto_start": "yes", "init_job_map": {"upstart": ["j"]}, "pause": 5})", 0},
        // Not an object at all, or not JSON.
        {R"(["auto_start"])", -1},
        {"auto_start=yes", -1},
        {"", -1},
    };
    for (const Case& c : cases) {
        const std::string path = Write("svc.cfg", c.json);
        // Clearing the error first makes the code checked below belong to this call rather than to
        // an earlier case.
        LibErrorSet(0, nullptr, 0);
        EXPECT_EQ(QUILServiceCfgValidate(path.c_str()), c.result) << c.json;
        if (c.result != 0) {
            EXPECT_EQ(LibErrorCode(), kErrBadFormat) << c.json;
        }
    }
}

// A missing file is told apart from a malformed one by kErrNotExist. A null path fails as
// ERR_BAD_PARAMETER.
TEST_F(ServiceCfgFileTest, ValidateUnreadableFiles) {
    LibErrorSet(0, nullptr, 0);
    EXPECT_EQ(QUILServiceCfgValidate((dir + "/missing.cfg").c_str()), -1);
    EXPECT_EQ(LibErrorCode(), kErrNotExist);
    LibErrorSet(0, nullptr, 0);
    EXPECT_EQ(QUILServiceCfgValidate(nullptr), -1);
    EXPECT_EQ(LibErrorCode(), ERR_BAD_PARAMETER);
}

TEST_F(ServiceCfgFileTest, RootObjectSetWritesWholeFileAtomically) {
    // None of made, on or demand exists yet, so the write must create the whole chain of parent
    // directories.
    const std::string path = dir + "/made/on/demand/svc.cfg";
    json_object* object = json_tokener_parse(R"({"custom": ["a", "b"]})");
    ASSERT_NE(object, nullptr);
    ASSERT_EQ(QUILServiceCfgRootObjectSet(path.c_str(), object), 0);
    json_object_put(object);

    // The expected text is pretty-printed with two-space indentation, no space after the colon and
    // no trailing newline.
    EXPECT_EQ(Read(path), "{\n  \"custom\":[\n    \"a\",\n    \"b\"\n  ]\n}");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits, so the file must be
    // exactly 0644 and the created directories exactly 0755.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(stat((dir + "/made/on").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // Nothing but the target is left in its directory.
    int entries = 0;
    // Exactly one entry shows that the temporary file of the atomic write was renamed onto the
    // target rather than left beside it.
    for (const auto& entry : fs::directory_iterator(dir + "/made/on/demand")) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

TEST_F(ServiceCfgFileTest, RootObjectSetFailureLeavesTargetAlone) {
    // The target is a directory: the rename fails, the directory stays, and
    // the temporary file is gone.
    const std::string path = dir + "/svc.cfg";
    // A directory at the target path makes the final rename fail after the temporary file has been
    // written.
    ASSERT_TRUE(fs::create_directory(path));
    json_object* object = json_object_new_object();
    LibErrorSet(0, nullptr, 0);
    EXPECT_EQ(QUILServiceCfgRootObjectSet(path.c_str(), object), -1);
    EXPECT_EQ(LibErrorCode(), ERR_RENAME);
    json_object_put(object);
    EXPECT_TRUE(fs::is_directory(path));
    int entries = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        (void)entry;
        ++entries;
    }
    // One entry, the svc.cfg directory itself, shows that the failed write removed its temporary
    // file.
    EXPECT_EQ(entries, 1);

    EXPECT_EQ(QUILServiceCfgRootObjectSet("no-directory.cfg", object), -1);
    EXPECT_EQ(QUILServiceCfgRootObjectSet("", object), -1);
    EXPECT_EQ(QUILServiceCfgRootObjectSet(path.c_str(), nullptr), -1);
}

TEST_F(ServiceCfgFileTest, MkdirPWalksAndReportsWhereItStopped) {
    // A fixed mask of 022 makes the result of mode -1 predictable: 0777 with 022 cleared is 0755.
    // The old mask is restored at the end.
    const mode_t oldMask = umask(022);
    // Doubled and trailing slashes are accepted, and on success stop points at the terminating NUL
    // of the whole path.
    const std::string deep = dir + "//a/b/c/";
    const char* stop = nullptr;
    ASSERT_EQ(QUILFSMkdirP(deep.c_str(), &stop, 0, -1, -1, 0700), 0);
    EXPECT_EQ(stop, deep.c_str() + deep.size());
    struct stat st;
    ASSERT_EQ(stat((dir + "/a/b/c").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Mode -1 creates with 0777 under the process's mask, which is left as it was.
    ASSERT_EQ(QUILFSMkdirP((dir + "/m").c_str(), nullptr, 0, -1, -1, -1), 0);
    ASSERT_EQ(stat((dir + "/m").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // umask returns the mask it replaces, so reading 022 here shows MkdirP left the process mask
    // alone.
    EXPECT_EQ(umask(oldMask), 022u);

    Write("file", "x");
    struct Case {
        std::string path;
        int replace;
        int result;
        uint32_t code;
        int err;
        std::string stopsAt;
    };
    // On failure, stop points at the component that could not be made, so the tail it names starts
    // at file. With replace set, the file is replaced by a directory, the call succeeds and stop
    // reaches the end of the path.
    const Case cases[] = {
        {dir + "/file", 0, -1, kErrExists, EEXIST, "file"},
        {dir + "/file/", 0, -1, kErrExists, EEXIST, "file/"},
        {dir + "/file/sub", 0, -1, kErrNotDir, ENOTDIR, "file/sub"},
        {dir + "/file/sub", 1, 0, 0, 0, ""},
    };
    for (const Case& c : cases) {
        LibErrorSet(0, nullptr, 0);
        errno = 0;
        stop = nullptr;
        EXPECT_EQ(QUILFSMkdirP(c.path.c_str(), &stop, c.replace, -1, -1, 0755), c.result) << c.path;
        EXPECT_EQ(LibErrorCode(), c.code) << c.path;
        if (c.result != 0) {
            EXPECT_EQ(errno, c.err) << c.path;
        }
        EXPECT_STREQ(stop, c.stopsAt.empty() ? "" : c.stopsAt.c_str()) << c.path;
    }
    EXPECT_TRUE(fs::is_directory(dir + "/file/sub"));
}

}  // namespace

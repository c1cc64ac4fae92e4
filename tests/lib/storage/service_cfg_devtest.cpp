// Service configuration on a device: the three layers merged on read, the
// run state, list items and their writes, and the listing that quarantines
// invalid base files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "lib/core/lib_error.h"
#include "lib/storage/service_cfg.h"
#include "lib/storage/service_cfg_enum.h"
#include "lib/storage/service_cfg_write.h"
#include "lib/storage/storage_errors.h"
#include "tests/lib/storage/storage_devtest_util.h"

namespace {

using namespace storage_test;

// Each service has a base, an override and a runtime file named after it. The error directory
// inside the base directory receives the base files that the listing moved aside.
constexpr const char* kBaseDir = "/usr/quil/etc/quilservice.d";
constexpr const char* kErrorDir = "/usr/quil/etc/quilservice.d/error";
constexpr const char* kOverrideDir = "/usr/quil/etc/quilservice.override";
constexpr const char* kRuntimeDir = "/run/quilservice/service";

std::string BasePath(const std::string& service) {
    return std::string(kBaseDir) + "/" + service + ".cfg";
}
std::string OverridePath(const std::string& service) {
    return std::string(kOverrideDir) + "/" + service + ".cfg";
}
std::string RuntimePath(const std::string& service) {
    return std::string(kRuntimeDir) + "/" + service + ".cfg";
}

// A valid base file. The bad and no-upstart cases below show that init_job_map must hold an
// upstart key for a base file to pass validation.
constexpr const char* kBase =
    R"({"auto_start": "yes", "init_job_map": {"upstart": ["svc"]}, "custom": ["base"],
        "required_resource": {"volume": ["vol"]}, "is_package": "yes"})";

// Owns one json-c reference and releases it with json_object_put. Text gives the plain
// serialization, or "(null)", so results can be compared as strings.
struct Json {
    json_object* obj = nullptr;
    explicit Json(json_object* o) : obj(o) {}
    ~Json() { json_object_put(obj); }
    std::string Text() const {
        return obj ? json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN) : "(null)";
    }
};

// Expected JSON goes through the same parser and printer, so spacing never matters in a
// comparison, while key order still does.
std::string Plain(const char* text) {
    return Json(json_tokener_parse(text)).Text();
}

// Reads one item list of a service into a vector, and can also report the call's result. The list
// starts empty, so every item comes from the call.
std::vector<std::string> Items(const char* service, int type, int* result = nullptr) {
    SzListHolder list(QLIBCSzListAlloc(0));
    const int got = QUILServiceCfgConfigInfoGet(service, type, &list.list);
    if (result) {
        *result = got;
    }
    std::vector<std::string> items;
    for (int i = 0; i < list.list->count; ++i) {
        items.push_back(QLIBCSzListGet(list.list, i));
    }
    return items;
}

int SetItems(const char* service, int type, const std::vector<std::string>& items) {
    SzListHolder list(QLIBCSzListAlloc(0));
    for (const std::string& item : items) {
        QLIBCSzListPush(&list.list, item.c_str());
    }
    return QUILServiceCfgConfigInfoSet(service, type, list.list);
}

class ServiceCfgDevTest : public ::testing::Test {
  protected:
    void SetUp() override { Clean(); }
    void TearDown() override { Clean(); }
    // Removing the base directory also removes its error directory, so each test starts with no
    // service at all.
    static void Clean() {
        for (const char* dir : {kBaseDir, kOverrideDir, kRuntimeDir}) {
            fs::remove_all(dir);
        }
    }
};

TEST_F(ServiceCfgDevTest, LayersMergeKeyByKey) {
    WriteFile(BasePath("svc"), kBase);
    EXPECT_EQ(Json(QUILServiceCfgMergedGet("svc")).Text(), Plain(kBase));
    EXPECT_FALSE(Exists(OverridePath("svc")));  // reads never create files

    WriteFile(OverridePath("svc"), R"({"auto_start": "no", "init_job_map": {"sysv": ["s"]}})");
    WriteFile(RuntimePath("svc"), R"({"auto_start": "yes", "extra": 1})");
    // Layers apply as base, then override, then runtime, and each replaces whole top-level values.
    // auto_start ends up yes from runtime, init_job_map becomes override's object with no upstart
    // left, and extra is added.
    EXPECT_EQ(Json(QUILServiceCfgMergedGet("svc")).Text(),
              Plain(R"({"auto_start": "yes", "init_job_map": {"sysv": ["s"]}, "custom": ["base"],
                        "required_resource": {"volume": ["vol"]}, "is_package": "yes",
                        "extra": 1})"));
    // A layer file that does not parse counts as empty.
    WriteFile(RuntimePath("svc"), "not json");
    // With runtime empty, override's auto_start of no shows through.
    EXPECT_EQ(Json(QUILServiceCfgMergedGet("svc")).Text(),
              Plain(R"({"auto_start": "no", "init_job_map": {"sysv": ["s"]}, "custom": ["base"],
                        "required_resource": {"volume": ["vol"]}, "is_package": "yes"})"));
    // A runtime file that does not parse is kept, unlike a layer that parses to something other
    // than an object.
    EXPECT_TRUE(Exists(RuntimePath("svc")));

    LogWatch log;
    // An unknown service gives null and logs a line.
    EXPECT_EQ(QUILServiceCfgMergedGet("none"), nullptr);
    EXPECT_TRUE(log.Has("service_cfg.cpp", "service config for service [none] is not exist"))
        << log.Dump();
}

TEST_F(ServiceCfgDevTest, LayerHoldingNoObjectIsDeletedOnRead) {
    WriteFile(BasePath("svc"), kBase);
    WriteFile(RuntimePath("svc"), R"(["auto_start", "no"])");
    LogWatch log;
    // A runtime layer that parses to an array gives null, and the read deletes the file.
    EXPECT_EQ(QUILServiceCfgRootObjectGet("svc", SERVICE_CFG_RUNTIME), nullptr);
    EXPECT_FALSE(Exists(RuntimePath("svc")));
    EXPECT_TRUE(log.Has("service_cfg.cpp",
                        "Incorrect object format on service [svc] type [2] config, remove file "
                        "[/run/quilservice/service/svc.cfg]"))
        << log.Dump();
    WriteFile(RuntimePath("svc"), R"("no")");
    // QUILServiceIsEnabled removes the string layer too, and the base value yes decides.
    EXPECT_EQ(QUILServiceIsEnabled("svc"), 1);  // the string layer is ignored, and gone
    EXPECT_FALSE(Exists(RuntimePath("svc")));

    // An invalid base file gives nothing at all.
    WriteFile(BasePath("bad"), R"({"auto_start": "yes", "init_job_map": {}})");
    LogWatch bad;
    // A base without init_job_map.upstart fails validation, gives null and logs three lines.
    EXPECT_EQ(QUILServiceCfgRootObjectGet("bad", SERVICE_CFG_BASE), nullptr);
    EXPECT_TRUE(bad.Has("service_cfg.cpp", "required key [upstart] not exist"));
    EXPECT_TRUE(
        bad.Has("service_cfg.cpp", "[/usr/quil/etc/quilservice.d/bad.cfg] CheckFromat failed"));
    EXPECT_TRUE(bad.Has("service_cfg.cpp",
                        "Failed to validate service file [/usr/quil/etc/quilservice.d/bad.cfg]"))
        << bad.Dump();
    EXPECT_TRUE(Exists(BasePath("bad")));  // reads never move or delete base files
}

TEST_F(ServiceCfgDevTest, RunStateAndEnabled) {
    struct Case {
        const char* autoStart;  // in the override layer
        const char* pause;      // JSON value text, or null for absent
        int result;
        int state;
        int enabled;
    };
    // Each row lists override auto_start, pause, result, state and enabled. auto_start is matched
    // case-insensitively against yes, no and pause. pause matters only with yes, and must be a
    // string, so 1 is a format error. On error the state is not checked and enabled is 0.
    const Case cases[] = {
        {"yes", nullptr, 0, SERVICE_ENABLED, 1},
        {"yes", "\"yes\"", 0, SERVICE_PAUSED, 1},
        {"YES", "\"Yes\"", 0, SERVICE_PAUSED, 1},
        {"yes", "\"no\"", 0, SERVICE_ENABLED, 1},
        {"No", "\"yes\"", 0, SERVICE_DISABLED, 0},
        {"pause", nullptr, 0, SERVICE_PAUSED, 1},
        {"maybe", nullptr, -1, 0, 0},
        {"yesss", nullptr, -1, 0, 0},
        {"yes", "1", -1, 0, 0},
    };
    WriteFile(BasePath("svc"), kBase);
    for (const Case& c : cases) {
        std::string text = std::string(R"({"auto_start": ")") + c.autoStart + "\"";
        if (c.pause) {
            text += std::string(R"(, "pause": )") + c.pause;
        }
        WriteFile(OverridePath("svc"), text + "}");
        // Reset before each call, so a state or error code from the previous case cannot satisfy
        // the checks.
        ServiceRunState state = static_cast<ServiceRunState>(0);
        LibErrorSet(0, nullptr, 0);
        EXPECT_EQ(QUILServiceCfgRunStateGet("svc", &state), c.result) << text;
        if (c.result == 0) {
            EXPECT_EQ(state, c.state) << text;
        } else {
            EXPECT_EQ(LibErrorCode(), kErrBadFormat) << text;
        }
        EXPECT_EQ(QUILServiceIsEnabled("svc"), c.enabled) << text;
    }
    EXPECT_EQ(QUILServiceIsEnabled("none"), 0);
}

TEST_F(ServiceCfgDevTest, StringValuesAndPackages) {
    WriteFile(BasePath("svc"), kBase);
    // The buffer has six bytes, so a value is cut to five characters plus the NUL ("Longer"
    // becomes "Longe"), and the call still returns 1.
    char buffer[6] = "keep";
    EXPECT_EQ(QUILServiceCfgStringValueGet("svc", "auto_start", buffer, sizeof(buffer)), 1);
    EXPECT_STREQ(buffer, "yes");
    WriteFile(RuntimePath("svc"), R"({"display_name": "Longer than six"})");
    EXPECT_EQ(QUILServiceCfgStringValueGet("svc", "display_name", buffer, sizeof(buffer)), 1);
    EXPECT_STREQ(buffer, "Longe");
    // An absent key gives 0. A list value gives -1 with kErrBadFormat, and an unknown service
    // gives -1.
    EXPECT_EQ(QUILServiceCfgStringValueGet("svc", "absent", buffer, sizeof(buffer)), 0);
    LibErrorSet(0, nullptr, 0);
    EXPECT_EQ(QUILServiceCfgStringValueGet("svc", "custom", buffer, sizeof(buffer)), -1);
    EXPECT_EQ(LibErrorCode(), kErrBadFormat);
    EXPECT_EQ(QUILServiceCfgStringValueGet("none", "auto_start", buffer, sizeof(buffer)), -1);

    struct Case {
        const char* value;
        int expected;
    };
    // is_package counts only as exactly "yes", case-sensitive, unlike auto_start. A boolean true
    // is not enough.
    const Case cases[] = {{"\"yes\"", 1}, {"\"Yes\"", 0}, {"\"no\"", 0}, {"true", 0}};
    for (const Case& c : cases) {
        WriteFile(RuntimePath("svc"), std::string(R"({"is_package": )") + c.value + "}");
        EXPECT_EQ(QUILServiceIsPackage("svc"), c.expected) << c.value;
    }
    WriteFile(BasePath("plain"), R"({"auto_start": "yes", "init_job_map": {"upstart": ["p"]}})");
    // A base with no is_package key is not a package.
    EXPECT_EQ(QUILServiceIsPackage("plain"), 0);
}

TEST_F(ServiceCfgDevTest, ConfigInfoGetMergesUniqueStrings) {
    WriteFile(BasePath("svc"), kBase);
    WriteFile(RuntimePath("svc"), R"({"custom": ["a", "b", "a", 7, "c", "b"]})");
    SzListHolder list(QLIBCSzListAlloc(0));
    ASSERT_GE(QLIBCSzListPush(&list.list, "c"), 0);
    // The list already holds "c". The call appends each string not yet present, in order, and
    // skips the number 7, which gives c, a, b.
    ASSERT_EQ(QUILServiceCfgConfigInfoGet("svc", SERVICE_INFO_CUSTOM, &list.list), 0);
    std::vector<std::string> items;
    for (int i = 0; i < list.list->count; ++i) {
        items.push_back(QLIBCSzListGet(list.list, i));
    }
    EXPECT_EQ(items, (std::vector<std::string>{"c", "a", "b"}));

    EXPECT_EQ(Items("svc", SERVICE_INFO_VOLUME), std::vector<std::string>{"vol"});
    EXPECT_EQ(Items("svc", SERVICE_INFO_UPSTART), std::vector<std::string>{"svc"});
    int result = 0;
    // No share or sysv entries gives an empty list with result 0, not an error.
    EXPECT_TRUE(Items("svc", SERVICE_INFO_SHARE, &result).empty());
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(Items("svc", SERVICE_INFO_SYSV, &result).empty());
    EXPECT_EQ(result, 0);

    // A holder that is no object fails; an unknown type is a bad parameter.
    WriteFile(OverridePath("svc"), R"({"init_job_map": "upstart"})");
    LibErrorSet(0, nullptr, 0);
    Items("svc", SERVICE_INFO_UPSTART, &result);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(LibErrorCode(), kErrBadFormat);
    LibErrorSet(0, nullptr, 0);
    Items("svc", 3, &result);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(LibErrorCode(), ERR_BAD_PARAMETER);
    SzList* none = nullptr;
    // A pointer to a null list returns -1.
    EXPECT_EQ(QUILServiceCfgConfigInfoGet("svc", SERVICE_INFO_CUSTOM, &none), -1);
}

TEST_F(ServiceCfgDevTest, ConfigInfoSetWritesOneLayer) {
    WriteFile(BasePath("svc"), kBase);
    // The base bytes are saved to show that writes never change the base file.
    const std::string baseBytes = *ReadFile(BasePath("svc"));

    ASSERT_EQ(SetItems("svc", SERVICE_INFO_CUSTOM, {"rt1", "rt2"}), 0);
    // Custom items go to the runtime layer, written with two-space indents and no space after the
    // colon.
    EXPECT_EQ(ReadFile(RuntimePath("svc")), "{\n  \"custom\":[\n    \"rt1\",\n    \"rt2\"\n  ]\n}");
    EXPECT_EQ(Items("svc", SERVICE_INFO_CUSTOM), (std::vector<std::string>{"rt1", "rt2"}));
    // An empty list removes the item from the runtime layer only.
    ASSERT_EQ(SetItems("svc", SERVICE_INFO_CUSTOM, {}), 0);
    // The empty list removes the custom key and leaves an empty object, so the base value shows
    // through again.
    EXPECT_EQ(ReadFile(RuntimePath("svc")), "{\n}");
    EXPECT_EQ(Items("svc", SERVICE_INFO_CUSTOM), std::vector<std::string>{"base"});
    EXPECT_EQ(ReadFile(BasePath("svc")), baseBytes);
    // A null list also returns 0.
    ASSERT_EQ(QUILServiceCfgConfigInfoSet("svc", SERVICE_INFO_CUSTOM, nullptr), 0);

    // Items under a holder go to the override layer; a holder that is no
    // object is replaced, other keys stay.
    WriteFile(OverridePath("svc"), R"({"required_resource": "none", "keep": true})");
    // Volume items go to the override layer under required_resource. The string holder there
    // becomes an object, and keep stays.
    ASSERT_EQ(SetItems("svc", SERVICE_INFO_VOLUME, {"v1", "v2"}), 0);
    EXPECT_EQ(Json(json_object_from_file(OverridePath("svc").c_str())).Text(),
              Plain(R"({"required_resource": {"volume": ["v1", "v2"]}, "keep": true})"));
    struct stat st;
    ASSERT_EQ(stat(OverridePath("svc").c_str(), &st), 0);
    // The written override file has mode 0644.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(Items("svc", SERVICE_INFO_VOLUME), (std::vector<std::string>{"v1", "v2"}));
    ASSERT_EQ(SetItems("svc", SERVICE_INFO_REQUEST, {"other"}), 0);
    EXPECT_EQ(Items("svc", SERVICE_INFO_REQUEST), std::vector<std::string>{"other"});

    LibErrorSet(0, nullptr, 0);
    EXPECT_EQ(SetItems("svc", 3, {"x"}), -1);
    EXPECT_EQ(LibErrorCode(), ERR_BAD_PARAMETER);
    // A name that would leave the layer's directory is refused.
    EXPECT_EQ(SetItems("../../../../tmp/escape", SERVICE_INFO_CUSTOM, {"x"}), -1);
    // Nothing is written outside the runtime directory.
    EXPECT_FALSE(Exists("/tmp/escape.cfg"));
}

TEST_F(ServiceCfgDevTest, ListingQuarantinesInvalidBaseFiles) {
    WriteFile(BasePath("good"), kBase);
    WriteFile(BasePath("also-good"), R"({"auto_start": "no", "init_job_map": {"upstart": ["a"]}})");
    WriteFile(BasePath("no-upstart"), R"({"auto_start": "yes", "init_job_map": {"sysv": ["s"]}})");
    WriteFile(BasePath("broken"), "{");
    WriteFile(std::string(kBaseDir) + "/notes.txt", "not a service");
    // The setup has two valid bases, one without upstart, one that does not parse, a file that is
    // not a .cfg, and a directory named like a config.
    fs::create_directories(std::string(kBaseDir) + "/dir.cfg");

    LogWatch log;
    SzListHolder names(QLIBCSzListAlloc(0));
    // Only valid service names come back, without .cfg and in no fixed order, hence the sort.
    // Invalid .cfg files are moved to the error directory, while the .txt file stays and dir is
    // not listed.
    ASSERT_EQ(QUILServiceEnum(&names.list), 0);
    std::vector<std::string> got;
    for (int i = 0; i < names.list->count; ++i) {
        got.push_back(QLIBCSzListGet(names.list, i));
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"also-good", "good"}));
    EXPECT_FALSE(Exists(BasePath("no-upstart")));
    EXPECT_TRUE(Exists(std::string(kErrorDir) + "/no-upstart.cfg"));
    EXPECT_TRUE(Exists(std::string(kErrorDir) + "/broken.cfg"));
    EXPECT_TRUE(Exists(std::string(kBaseDir) + "/notes.txt"));
    // The second quarantined file finds the error directory already made.
    EXPECT_TRUE(log.Has("service_cfg_enum.cpp",
                        "Failed to mkdir [/usr/quil/etc/quilservice.d/error] errno=17/File exists"))
        << log.Dump();

    SzListHolder paths(QLIBCSzListAlloc(0));
    // QUILServiceCfgEnum gives full paths of the same two valid files, which remain in the base
    // directory.
    ASSERT_EQ(QUILServiceCfgEnum(&paths.list), 0);
    ASSERT_EQ(paths.list->count, 2);
    EXPECT_EQ(std::string(QLIBCSzListGet(paths.list, 0)).rfind(kBaseDir, 0), 0u);

    Clean();
    SzListHolder empty(QLIBCSzListAlloc(0));
    // Without the base directory the listing fails with -1.
    EXPECT_EQ(QUILServiceEnum(&empty.list), -1);  // no base directory
}

TEST_F(ServiceCfgDevTest, PathsAndBadArguments) {
    char path[64];
    ASSERT_EQ(QUILServiceCfgConfigPathGet(SERVICE_CFG_OVERRIDE, "svc", path, sizeof(path)), 0);
    // The path is made of the layer directory, the service name and .cfg.
    EXPECT_STREQ(path, "/usr/quil/etc/quilservice.override/svc.cfg");
    char small[16];
    // The base path is longer than 16 bytes, so it fails. Layer 3 is unknown.
    EXPECT_EQ(QUILServiceCfgConfigPathGet(SERVICE_CFG_BASE, "svc", small, sizeof(small)), -1);
    EXPECT_EQ(QUILServiceCfgConfigPathGet(3, "svc", path, sizeof(path)), -1);
    LogWatch log;
    LibErrorSet(0, nullptr, 0);
    EXPECT_EQ(QUILServiceCfgConfigPathGet(SERVICE_CFG_BASE, nullptr, path, sizeof(path)), -1);
    EXPECT_EQ(LibErrorCode(), ERR_BAD_PARAMETER);
    EXPECT_EQ(QUILServiceCfgConfigPathGet(SERVICE_CFG_BASE, "svc", path, 0), -1);
    // Each failed argument check logs its condition text together with the value 0.
    EXPECT_EQ(QUILServiceCfgRootObjectGet(nullptr, SERVICE_CFG_BASE), nullptr);
    const std::vector<std::string> lines = log.Lines();
    const auto logged = [&](const std::string& text) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        });
    };
    EXPECT_TRUE(logged("Invaild Argument (((void *)0) != szServ)=[0]")) << log.Dump();
    EXPECT_TRUE(logged("Invaild Argument (0 < cbPath)=[0]"));
    EXPECT_TRUE(logged("Invaild Argument (((void *)0) != szService)=[0]"));
}

}  // namespace

// Service configuration operations that take a path or an object, in a private directory:
// the validation table, the atomic JSON write, the array reader and the kind paths.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/core.h"
#include "list_test_util.h"
#include "proc_test_util.h"

namespace {

using kelotest::List;
using proc_test::ReadFile;
using proc_test::TempDir;
using proc_test::WriteFile;

// The tests expect this value only where a call must leave the error state alone. It has to differ
// from each ERR_ code checked below, or a call that set nothing could pass for one that reported
// the right error.
constexpr int kSentinel = 0x7700;
// Call it right before the function under test. It overwrites what an earlier call left, so a code
// read afterwards was either set by that function or is still the sentinel.
void MarkErrorState() {
    TLIBCErrSet(kSentinel, "test", 1);
}

// json_object_put gives up one reference, and a Json holds exactly one. The unique_ptr skips the
// deleter for a null pointer, so a failed Parse needs no special care.
struct JsonPut {
    void operator()(json_object *object) const { json_object_put(object); }
};
using Json = std::unique_ptr<json_object, JsonPut>;

// The result is null for malformed text and also for the valid text "null", because json-c
// represents JSON null as a null pointer. The caller owns the result.
Json Parse(const std::string &text) {
    return Json(json_tokener_parse(text.c_str()));
}

::testing::AssertionResult SameJson(const std::string &actual, const std::string &expected) {
    // Both texts are parsed before comparing, so whitespace and the order of members do not
    // matter, while the order of array elements does.
    Json a = Parse(actual);
    Json e = Parse(expected);
    // The null checks must come first: json_object_equal treats two null pointers as equal, so two
    // texts that both fail to parse would otherwise count as the same.
    if (!a || !e || json_object_equal(a.get(), e.get()) != 1) {
        return ::testing::AssertionFailure() << "got " << actual << ", expected " << expected;
    }
    return ::testing::AssertionSuccess();
}

// Hidden files are listed too, so a leftover temporary file shows up even if its name starts with
// a dot. "." and ".." are not included.
std::vector<std::string> DirEntries(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    // The iterator gives entries in no particular order; sorting lets the tests compare with a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// Returns the type bits together with the permissions, so one comparison with S_IFREG | 0644
// checks both. A failed lstat yields 0, which matches no such value, and a symbolic link is
// reported as itself rather than as its target.
mode_t ModeOf(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// ---- Validation ------------------------------------------------------------------------------

constexpr char kMinimal[] = R"({"auto_start": "yes", "init_job_map": {"upstart": ["svc"]}})";

// One row of the table. The name becomes part of the test's name, so it must be unique and made of
// letters, digits or underscores; the content is written to the file unchanged.
struct ValidateCase {
    const char *name;
    std::string content;
    int code;  // 0: valid
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it a
// failing case would be shown as the raw bytes of the struct.
void PrintTo(const ValidateCase &c, std::ostream *os) {
    *os << c.name;
}

class ServiceCfgValidate : public ::testing::TestWithParam<ValidateCase> {
  protected:
    // The fixture is built anew for each row, so no row sees a file written by another.
    TempDir dir_;
};

TEST_P(ServiceCfgValidate, VerdictAndErrorState) {
    const ValidateCase &c = GetParam();
    const std::string path = dir_ / "svc.cfg";
    WriteFile(path, c.content);
    MarkErrorState();
    int result = TLIBCServiceCfgValidate(path.c_str());
    if (c.code == 0) {
        EXPECT_EQ(result, 0);
        // The sentinel must survive: a successful validation may not even reset the code to 0.
        EXPECT_EQ(TLIBCErrGet(), kSentinel);  // success leaves the state alone
    } else {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(TLIBCErrGet(), c.code);
        EXPECT_STREQ(TLIBCErrGetFile(), "service_cfg_validate");
    }
    EXPECT_EQ(ReadFile(path), c.content);  // validation never changes the file
}

// A base definition with one member replaced or added.
std::string With(const std::string &member) {
    // The member is pasted as text after the base's own members and must be complete, key and
    // value, without a trailing comma. For example, "custom": [] gives an object with auto_start,
    // init_job_map and an empty custom array.
    return R"({"auto_start": "yes", "init_job_map": {"upstart": ["svc"]}, )" + member + "}";
}

// Rejected rows share one code, whether the text does not parse or parses to the wrong shape.
// Truncated lacks just its last closing brace, while JsonNull is valid JSON that yields no object.
// Rows built by With start from a valid base, so the added member alone decides the verdict.
const ValidateCase kValidateCases[] = {
    {"Minimal", kMinimal, 0},
    {"EveryKnownKey",
     R"({"service_name": "s", "user_controllable": "yes", "support_one_click_enable": "no",
         "auto_start": "yes",
         "required_resource": {"volume": ["v"], "share": ["s"], "custom": ["c"]},
         "init_job_map": {"upstart": ["u"], "sysv": ["s"]},
         "required_keloservice": ["a"], "conflict_keloservice": ["b"],
         "firewall_section_map": ["f"], "status_hook": "h", "start_hook": "h", "stop_hook": "h",
         "restart_hook": "h", "reload_hook": "h", "display_name": "d",
         "skip_bootup_check": "yes", "request_service": ["r"], "set_start_on_bootup": "yes",
         "set_stop_on_bootup": "no"})",
     0},
    {"UnknownKeysAllowed", With(R"("is_package": 5, "pause": [])"), 0},
    {"EmptyRequiredResource", With(R"("required_resource": {})"), 0},
    // Only "custom" under "required_resource" is in the table; the root's list of reasons is
    // not checked.
    {"CustomAtRootNotChecked", With(R"("custom": [])"), 0},
    {"EmptyFile", "", ERR_JSON_CONTENT},
    {"NotJson", "{auto_start: yes", ERR_JSON_CONTENT},
    {"Truncated", R"({"auto_start": "yes", "init_job_map": {"upstart": ["svc"]})",
     ERR_JSON_CONTENT},
    {"JsonNull", "null", ERR_JSON_CONTENT},
    {"RootArray", "[{}]", ERR_JSON_CONTENT},
    {"RootString", R"("auto_start")", ERR_JSON_CONTENT},
    {"EmptyObject", "{}", ERR_JSON_CONTENT},
    {"NoAutoStart", R"({"init_job_map": {"upstart": ["svc"]}})", ERR_JSON_CONTENT},
    {"AutoStartNumber", R"({"auto_start": 1, "init_job_map": {"upstart": ["svc"]}})",
     ERR_JSON_CONTENT},
    {"AutoStartNull", R"({"auto_start": null, "init_job_map": {"upstart": ["svc"]}})",
     ERR_JSON_CONTENT},
    {"NoInitJobMap", R"({"auto_start": "yes"})", ERR_JSON_CONTENT},
    {"InitJobMapArray", R"({"auto_start": "yes", "init_job_map": [["svc"]]})", ERR_JSON_CONTENT},
    {"NoUpstart", R"({"auto_start": "yes", "init_job_map": {"sysv": ["svc"]}})", ERR_JSON_CONTENT},
    {"EmptyUpstart", R"({"auto_start": "yes", "init_job_map": {"upstart": []}})", ERR_JSON_CONTENT},
    {"UpstartString", R"({"auto_start": "yes", "init_job_map": {"upstart": "svc"}})",
     ERR_JSON_CONTENT},
    // Optional arrays must not be empty either, and optional parents must be objects.
    {"EmptySysv", R"({"auto_start": "yes", "init_job_map": {"upstart": ["u"], "sysv": []}})",
     ERR_JSON_CONTENT},
    {"EmptyOptionalRootArray", With(R"("request_service": [])"), ERR_JSON_CONTENT},
    {"RequiredResourceString", With(R"("required_resource": "volume")"), ERR_JSON_CONTENT},
    {"RequiredResourceNull", With(R"("required_resource": null)"), ERR_JSON_CONTENT},
    {"VolumeObject", With(R"("required_resource": {"volume": {}})"), ERR_JSON_CONTENT},
    {"EmptyNestedCustom", With(R"("required_resource": {"custom": []})"), ERR_JSON_CONTENT},
    {"HookNumber", With(R"("start_hook": 1)"), ERR_JSON_CONTENT},
    {"LastRowChecked", With(R"("set_stop_on_bootup": true)"), ERR_JSON_CONTENT},
};

// The last argument names each instance after its row, for example
// Table/ServiceCfgValidate.VerdictAndErrorState/Minimal, instead of by index.
INSTANTIATE_TEST_SUITE_P(Table, ServiceCfgValidate, ::testing::ValuesIn(kValidateCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ServiceCfgValidateFile, MissingUnreadableAndNull) {
    TempDir dir;
    // Marking once is enough here, since each step expects a different code from the step before
    // and a stale one would fail the check.
    MarkErrorState();
    EXPECT_EQ(TLIBCServiceCfgValidate((dir / "absent.cfg").c_str()), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_NOT_EXIST);

    // Access fails for another reason than absence: a leading component is a file.
    WriteFile(dir / "file", kMinimal);
    // The lookup fails with ENOTDIR rather than ENOENT, which is why the expected code is not
    // ERR_NOT_EXIST.
    EXPECT_EQ(TLIBCServiceCfgValidate((dir / "file/svc.cfg").c_str()), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_SYSCALL_FAILED);

    // A directory can be read for access but holds no JSON.
    EXPECT_EQ(TLIBCServiceCfgValidate(dir.Path().c_str()), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_JSON_CONTENT);

    EXPECT_EQ(TLIBCServiceCfgValidate(nullptr), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
}

// ---- Atomic JSON write -----------------------------------------------------------------------

class ServiceCfgJsonFileWrite : public ::testing::Test {
  protected:
    // The tests pass this as a plain pointer and read it again after the write, so they rely on
    // the write not taking over the reference.
    Json object_ = Parse(R"({"custom": ["upgrade", ""], "pause": "no", "n": {"x": 1}})");
    TempDir dir_;
};

TEST_F(ServiceCfgJsonFileWrite, CreatesDirectoriesAndAReadableFile) {
    // The mode is exact whatever the caller's file-creation mask.
    const mode_t saved = umask(077);
    // None of the three directories below dir_ exists yet, so the write has to create the whole
    // chain.
    const std::string path = dir_ / "run/keloservice/service/svc.cfg";
    int result = TLIBCServiceCfgJsonFileWrite(path.c_str(), object_.get());
    // The mask belongs to the whole process, so it is restored before the first assertion; a
    // failing ASSERT returns at once and would leave 077 in force for later tests. Under that
    // mask, a plain creation with 0644 would end up as 0600, and 0755 as 0700.
    umask(saved);
    ASSERT_EQ(result, 0);
    EXPECT_TRUE(SameJson(ReadFile(path), json_object_to_json_string(object_.get())));
    EXPECT_EQ(ModeOf(path), S_IFREG | 0644);
    EXPECT_EQ(ModeOf(dir_ / "run"), S_IFDIR | 0755);
    EXPECT_EQ(ModeOf(dir_ / "run/keloservice/service"), S_IFDIR | 0755);
    // The owner is checked only when running as root, because an ordinary user cannot give a
    // directory to uid 0.
    if (geteuid() == 0) {
        struct stat st {};
        ASSERT_EQ(stat((dir_ / "run/keloservice").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
    }
    // The exact listing also proves that no temporary file stays behind after success.
    EXPECT_EQ(DirEntries(dir_ / "run/keloservice/service"), std::vector<std::string>{"svc.cfg"});
    // Pretty-printed: one member per line.
    EXPECT_NE(ReadFile(path).find("\n"), std::string::npos);
}

TEST_F(ServiceCfgJsonFileWrite, ReplacesTheFileAsAWhole) {
    const std::string path = dir_ / "svc.cfg";
    const std::string old = R"({"old": true})";
    WriteFile(path, old);
    // The old mode differs from 0644 on purpose, so the mode check below shows that the new file
    // does not inherit it.
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    // A second name of the old file shows that it was replaced, not rewritten in place.
    ASSERT_EQ(link(path.c_str(), (dir_ / "old-link").c_str()), 0);

    ASSERT_EQ(TLIBCServiceCfgJsonFileWrite(path.c_str(), object_.get()), 0);
    EXPECT_TRUE(SameJson(ReadFile(path), json_object_to_json_string(object_.get())));
    // Both names referred to one inode. Writing in place would have changed the content seen
    // through old-link as well.
    EXPECT_EQ(ReadFile(dir_ / "old-link"), old);
    EXPECT_EQ(ModeOf(path), S_IFREG | 0644);
    // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
    // inside the braces.
    EXPECT_EQ(DirEntries(dir_.Path()), (std::vector<std::string>{"old-link", "svc.cfg"}));
}

TEST_F(ServiceCfgJsonFileWrite, ReplacesAFileWhereADirectoryMustBe) {
    // A regular file takes the name of the parent directory. The write is expected to remove it
    // and put a directory there, so its content is lost.
    WriteFile(dir_ / "service", "not a directory");
    const std::string path = dir_ / "service/svc.cfg";
    ASSERT_EQ(TLIBCServiceCfgJsonFileWrite(path.c_str(), object_.get()), 0);
    EXPECT_EQ(ModeOf(dir_ / "service"), S_IFDIR | 0755);
    EXPECT_TRUE(SameJson(ReadFile(path), json_object_to_json_string(object_.get())));
}

TEST_F(ServiceCfgJsonFileWrite, FailedRenameLeavesNoTemporaryFile) {
    // The target is a directory that holds a file: the rename cannot replace it.
    const std::string path = dir_ / "svc.cfg";
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    WriteFile(path + "/inside", "x");
    MarkErrorState();
    EXPECT_EQ(TLIBCServiceCfgJsonFileWrite(path.c_str(), object_.get()), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_RENAME_FAILED);
    EXPECT_STREQ(TLIBCErrGetFile(), "service_cfg_json_file_write");
    // Only the original directory entry may remain, so the failure path has to delete what it
    // wrote before the rename.
    EXPECT_EQ(DirEntries(dir_.Path()), std::vector<std::string>{"svc.cfg"});
    EXPECT_EQ(ReadFile(path + "/inside"), "x");
}

TEST_F(ServiceCfgJsonFileWrite, BadArguments) {
    const std::string path = dir_ / "svc.cfg";
    const struct {
        const char *path;
        json_object *object;
    } cases[] = {{nullptr, object_.get()}, {path.c_str(), nullptr}, {"", object_.get()}};
    for (const auto &c : cases) {
        MarkErrorState();
        EXPECT_EQ(TLIBCServiceCfgJsonFileWrite(c.path, c.object), -1);
        EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
    }
    // Refusal comes before any file is created, so the directory stays empty after all three
    // cases.
    EXPECT_TRUE(DirEntries(dir_.Path()).empty());
}

// ---- Array members ---------------------------------------------------------------------------

TEST(ServiceCfgListGetFromArray, AppendsNewStringsOnly) {
    Json object = Parse(R"({"a": ["x", "y", 1, "x", null, ["z"], "z", ""],
                            "s": "x", "o": {"a": ["q"]}})");
    // The list starts with "y", so the array's "y" is a duplicate of an item already present,
    // while the second "x" repeats one added during the same call.
    List list({"y"});
    // Strings the list lacks are appended in array order; other elements are skipped.
    EXPECT_EQ(TLIBCServiceCfgListGetFromArray(object.get(), "a", list.addr()), 4);
    // "y" keeps its place, then "x", "z" and the empty string follow. The 1, the null and the
    // nested ["z"] are skipped. The returned 4 equals the length of the list, not the 3 strings
    // appended.
    EXPECT_EQ(kelotest::Items(list.get()), (std::vector<std::string>{"y", "x", "z", ""}));
    // Asking again adds nothing new.
    EXPECT_EQ(TLIBCServiceCfgListGetFromArray(object.get(), "a", list.addr()), 4);
    // An absent member or one that is not an array yields 0 whatever the list holds.
    EXPECT_EQ(TLIBCServiceCfgListGetFromArray(object.get(), "missing", list.addr()), 0);
    EXPECT_EQ(TLIBCServiceCfgListGetFromArray(object.get(), "s", list.addr()), 0);
    // The member "o" is an object with an "a" array of its own, but the search does not descend
    // into it.
    EXPECT_EQ(TLIBCServiceCfgListGetFromArray(object.get(), "o", list.addr()), 0);
    // The root here is an array, so it has no members to look up; the result is 0, not an error.
    Json array = Parse(R"([["a"]])");
    EXPECT_EQ(TLIBCServiceCfgListGetFromArray(array.get(), "a", list.addr()), 0);
    // The calls that returned 0 left the list as it was.
    EXPECT_EQ(list->count, 4);
}

TEST(ServiceCfgListGetFromArray, GrowsTheCallersList) {
    std::string text = R"({"a": [)";
    for (int i = 0; i < 200; ++i) {
        // The inner parentheses build a std::string first. Without them the separator and the
        // literal would be two char pointers, which cannot be added.
        text += (i > 0 ? ", " : "") + ("\"item-" + std::to_string(i) + "\"");
    }
    Json object = Parse(text + "]}");
    List list;
    // Kept only to compare addresses. It must not be dereferenced after the call, since growing
    // may have freed that block.
    TLIBSzList *before = list.get();
    EXPECT_EQ(TLIBCServiceCfgListGetFromArray(object.get(), "a", list.addr()), 200);
    // 200 items are expected to outgrow the initial block, so the call must store the new address
    // through the pointer it was given. That is why the function takes the address of the list
    // pointer.
    EXPECT_NE(list.get(), before);
    EXPECT_STREQ(TLIBCSzListGet(list.get(), 199), "item-199");
}

TEST(ServiceCfgListGetFromArray, BadArguments) {
    Json object = Parse(R"({"a": ["x"]})");
    List list;
    // Its address is valid but the list behind it is null, which is a separate case from passing
    // no address at all.
    TLIBSzList *none = nullptr;
    const struct {
        json_object *object;
        const char *key;
        TLIBSzList **list;
    } cases[] = {{nullptr, "a", list.addr()},
                 {object.get(), nullptr, list.addr()},
                 {object.get(), "a", nullptr},
                 {object.get(), "a", &none}};
    for (const auto &c : cases) {
        MarkErrorState();
        EXPECT_EQ(TLIBCServiceCfgListGetFromArray(c.object, c.key, c.list), -1);
        EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
    }
    EXPECT_EQ(list->count, 0);
}

// ---- Paths of the kinds ----------------------------------------------------------------------

TEST(ServiceCfgConfigPathGet, KindsAndTruncation) {
    const struct {
        int kind;
        const char *path;
    } kinds[] = {{TLIB_SERVICE_CFG_BASE, "/usr/kelo/etc/keloservice.d/ldap-server.cfg"},
                 {TLIB_SERVICE_CFG_OVERRIDE, "/usr/kelo/etc/keloservice.override/ldap-server.cfg"},
                 {TLIB_SERVICE_CFG_RUNTIME, "/run/keloservice/service/ldap-server.cfg"}};
    for (const auto &k : kinds) {
        char buffer[128];
        EXPECT_EQ(TLIBCServiceCfgConfigPathGet(k.kind, "ldap-server", buffer, sizeof buffer), 0);
        EXPECT_STREQ(buffer, k.path);
    }
    // Cut to the buffer, like every fixed buffer of the library.
    char small[10];
    EXPECT_EQ(TLIBCServiceCfgConfigPathGet(TLIB_SERVICE_CFG_RUNTIME, "svc", small, sizeof small),
              0);
    // Ten bytes hold nine characters and the terminator, so /run/keloservice/service/svc.cfg is
    // cut after "/run/kelo". The call still returns 0, so truncation does not count as an error.
    EXPECT_STREQ(small, "/run/kelo");
}

TEST(ServiceCfgConfigPathGet, Refusals) {
    // The initial text lets the last check prove that a refused call writes nothing, not even a
    // terminator.
    char buffer[128] = "untouched";
    // Each row breaks one argument and keeps the others valid, so the refusal can be traced to
    // that argument. The size is a signed int, which makes a negative value possible.
    const struct {
        const char *name;
        int kind;
        const char *service;
        char *buffer;
        int size;
    } cases[] = {
        {"kind below", -1, "svc", buffer, sizeof buffer},
        {"kind above", 3, "svc", buffer, sizeof buffer},
        {"no service", 0, nullptr, buffer, sizeof buffer},
        {"no buffer", 0, "svc", nullptr, sizeof buffer},
        {"size zero", 0, "svc", buffer, 0},
        {"size negative", 0, "svc", buffer, -5},
        // A name that would lead out of the directory of its kind.
        {"slash", 2, "../../../etc/passwd", buffer, sizeof buffer},
        {"slash at end", 1, "svc/", buffer, sizeof buffer},
    };
    for (const auto &c : cases) {
        MarkErrorState();
        // The case name is added to the message because all rows share these lines, and the line
        // number alone would not tell which one failed.
        EXPECT_EQ(TLIBCServiceCfgConfigPathGet(c.kind, c.service, c.buffer, c.size), -1) << c.name;
        EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS) << c.name;
        EXPECT_STREQ(TLIBCErrGetFile(), "service_cfg_config_path_get") << c.name;
    }
    EXPECT_STREQ(buffer, "untouched");
}

}  // namespace

// The service configuration operations on the appliance's own service directories, inside a
// simulated appliance: enumeration and the error directory, the merge of the three kinds,
// the run state, the information items and their files, and the syslog lines.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/stat.h>
#include <syslog.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "appliance.h"
#include "core/core.h"

namespace {

using kelosim::Appliance;
using kelosim::ApplianceSpec;
using kelosim::RunResult;

// The probe's "kind" steps number the three directories 0 for this one, 1 for the override and 2
// for the run-time one. Each constant ends in a slash, so a path is built by appending a file
// name, as in kBase + "svc.cfg".
const std::string kBase = "/usr/kelo/etc/keloservice.d/";
const std::string kOverride = "/usr/kelo/etc/keloservice.override/";
const std::string kRuntime = "/run/keloservice/service/";
// Lies inside the base directory, and has no trailing slash because the expected log texts quote
// it as "[" + kErrorDir + "]"; a file in it needs "/" added.
const std::string kErrorDir = "/usr/kelo/etc/keloservice.d/error";

// A valid base definition with extra members.
std::string Base(const std::string &members = "") {
    // The raw string leaves the outer object open, and the last "}" closes it after the extra
    // members. members is therefore the inside of an object, with neither braces nor a leading
    // comma: "\"port\": 389" comes out as a third member after "init_job_map".
    return R"({"auto_start": "yes", "init_job_map": {"upstart": ["svc"]})" +
           (members.empty() ? "" : ", " + members) + "}";
}

// autoStart is pasted in as JSON text, so a string must bring its own quotes: R"("yes")" gives
// "auto_start": "yes". Pass an empty members for none; a call with one argument picks the other
// overload, where that argument means members.
std::string Base(const std::string &autoStart, const std::string &members) {
    return R"({"auto_start": )" + autoStart + R"(, "init_job_map": {"upstart": ["svc"]})" +
           (members.empty() ? "" : ", " + members) + "}";
}

// Gives back the reference that json_tokener_parse handed out. unique_ptr doesn't call its deleter
// for a null pointer, so a failed parse needs no special case.
struct JsonPut {
    void operator()(json_object *object) const { json_object_put(object); }
};
using Json = std::unique_ptr<json_object, JsonPut>;

::testing::AssertionResult SameJson(const std::string &actual, const std::string &expected) {
    // Text that does not parse gives a null pointer and counts as a difference, so the "<...>"
    // that Rest returns for an unexpected line fails here too. The comparison is by value: member
    // order and white space in the text do not matter, but the order of array elements does.
    Json a(json_tokener_parse(actual.c_str()));
    Json e(json_tokener_parse(expected.c_str()));
    if (!a || !e || json_object_equal(a.get(), e.get()) != 1) {
        return ::testing::AssertionFailure() << "got " << actual << "\nexpected " << expected;
    }
    return ::testing::AssertionSuccess();
}

// Tests index the result by step number, relying on the probe printing one line for each step. The
// line break at the end of the output adds no empty entry.
std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// Runs the probe's service steps in one process and returns its output lines.
std::vector<std::string> Steps(Appliance &appliance, const std::vector<std::string> &steps,
                               RunResult *result = nullptr) {
    // The steps {"enum", "names"} become the command line CORE_PROBE_BIN service enum names.
    // Sharing one process and one appliance lets a step see what the earlier ones changed, so the
    // order of the steps is part of a test.
    std::vector<std::string> argv = {CORE_PROBE_BIN, "service"};
    argv.insert(argv.end(), steps.begin(), steps.end());
    RunResult r = appliance.Run(argv);
    // A step that fails still prints its "-1 ..." line and leaves the exit code at 0, so another
    // code means that the probe itself did not finish properly. The check does not abort, and the
    // lines are returned either way.
    EXPECT_EQ(r.ExitCode(), 0) << r.err;
    if (result != nullptr) {
        *result = r;
    }
    return Lines(r.out);
}

// The probe's line for a step, split into the verb's result and the rest.
std::string Rest(const std::string &line, const std::string &prefix) {
    // On a mismatch the whole line comes back in angle brackets, which makes the caller's
    // comparison fail and shows in its message what the probe really printed.
    return line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : "<" + line + ">";
}

// Directory order is not defined, so listings are sorted before they are compared. Duplicates are
// kept, which means a file listed twice would still fail the test.
std::vector<std::string> SortedWords(const std::string &text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    std::string word;
    while (in >> word) {
        words.push_back(word);
    }
    std::sort(words.begin(), words.end());
    return words;
}

// The error-level messages of the run, each as "file.cpp message": the line number of the
// "file.cpp:line " prefix is checked and dropped.
std::vector<std::string> ErrorMessages(const RunResult &r) {
    // Dropping the line number keeps the expected texts valid when the library's source lines
    // shift. For example, "service_cfg_enum.cpp:42 Failed" has its colon at 20 and its blank at
    // 23; the digits between them are cut and "service_cfg_enum.cpp Failed" remains.
    std::vector<std::string> messages;
    for (const auto &message : r.Messages(LOG_ERR)) {
        const std::size_t colon = message.find(':');
        const std::size_t blank = message.find(' ');
        // The order of these conditions matters: both positions must be found before they are
        // compared, and colon >= 4 keeps colon - 4 from wrapping around, which would make compare
        // throw. blank > colon + 1 demands at least one digit.
        const bool prefixed = colon != std::string::npos && blank != std::string::npos &&
                              colon < blank && colon >= 4 &&
                              message.compare(colon - 4, 4, ".cpp") == 0 && blank > colon + 1 &&
                              message.find_first_not_of("0123456789", colon + 1) == blank;
        // A message without the prefix is kept and marked rather than skipped, so it still counts
        // in size checks and cannot match an expected text.
        messages.push_back(prefixed ? message.substr(0, colon) + message.substr(blank)
                                    : "<unprefixed> " + message);
    }
    return messages;
}

mode_t ModeOf(const Appliance &appliance, const std::string &path) {
    // Returns the type bits together with the permissions, so a directory compares as S_IFDIR |
    // 0755. A path that cannot be examined gives 0; stat follows symbolic links.
    struct stat st {};
    return stat(appliance.HostPath(path).c_str(), &st) == 0 ? st.st_mode : 0;
}

// ---- Enumeration -----------------------------------------------------------------------------

TEST(ServiceCfgEnum, ListsValidFilesAndMovesInvalidOnesAway) {
    // One file lacks a required key and the other has an empty job list. Both texts are kept in
    // variables because the moved files are later compared with them byte for byte.
    const std::string noAutoStart = R"({"init_job_map": {"upstart": ["b"]}})";
    const std::string emptyUpstart = R"({"auto_start": "yes", "init_job_map": {"upstart": []}})";
    ApplianceSpec layout;
    layout.files = {
        {.path = kBase + "a.cfg", .content = Base()},
        {.path = kBase + "b.cfg", .content = noAutoStart},
        {.path = kBase + "c.cfg", .content = emptyUpstart},
        {.path = kBase + "d.cfg.cfg", .content = Base()},
        {.path = kBase + "notes.txt", .content = "not json"},  // not a service file
        {.path = kBase + "e.cfg", .directory = true},          // not a regular file
        {.path = kBase + "link.cfg", .symlinkTarget = "a.cfg"},
    };
    Appliance appliance(layout);
    RunResult r;
    // The first "enum" does the moving. "names" and the second "enum" then meet a directory
    // without the invalid files, which is why each reason below is expected once and not three
    // times.
    auto out = Steps(appliance, {"enum", "names", "enum"}, &r);
    ASSERT_EQ(out.size(), 3u) << r.out;
    // Written in sorted order to match SortedWords. link.cfg is listed under its own name, since
    // its target a.cfg is a valid regular file.
    const std::vector<std::string> paths = {kBase + "a.cfg", kBase + "d.cfg.cfg",
                                            kBase + "link.cfg"};
    EXPECT_EQ(SortedWords(Rest(out[0], "enum 0 ")), paths);
    // Only the last ".cfg" is cut from a name.
    EXPECT_EQ(SortedWords(Rest(out[1], "names 0 ")),
              (std::vector<std::string>{"a", "d.cfg", "link"}));
    // The second enumeration must give the same list as the first: the error directory now present
    // inside the base directory does not show up in it.
    EXPECT_EQ(SortedWords(Rest(out[2], "enum 0 ")), paths);

    // The invalid files moved unchanged; the rest stayed.
    EXPECT_EQ(appliance.ReadFileOrEmpty(kErrorDir + "/b.cfg"), noAutoStart);
    EXPECT_EQ(appliance.ReadFileOrEmpty(kErrorDir + "/c.cfg"), emptyUpstart);
    EXPECT_FALSE(appliance.Exists(kBase + "b.cfg"));
    EXPECT_FALSE(appliance.Exists(kBase + "c.cfg"));
    EXPECT_TRUE(appliance.Exists(kBase + "notes.txt"));
    // The directory is not part of the layout, so these permissions are the ones the enumeration
    // gave it.
    EXPECT_EQ(ModeOf(appliance, kErrorDir), S_IFDIR | 0755);

    // Each invalid file is reported once with its reason; the error directory is created for
    // the first, and its existence is reported for the second.
    auto messages = ErrorMessages(r);
    // Counts exact matches in any order, because b.cfg and c.cfg may be met in either order.
    // Whichever comes second causes the single "File exists" line.
    auto has = [&](const std::string &text) {
        return std::count(messages.begin(), messages.end(), text);
    };
    EXPECT_EQ(has("service_cfg_validate.cpp required key [auto_start] not exist"), 1);
    EXPECT_EQ(has("service_cfg_validate.cpp [" + kBase + "b.cfg] CheckFromat failed"), 1);
    EXPECT_EQ(has("service_cfg_validate.cpp [upstart] json array is empty"), 1);
    EXPECT_EQ(has("service_cfg_validate.cpp [" + kBase + "c.cfg] CheckFromat failed"), 1);
    EXPECT_EQ(has("service_cfg_enum.cpp Failed to mkdir [" + kErrorDir + "] errno=17/File exists"),
              1);
    // Two messages for each of the two invalid files and one for the second mkdir make five, so
    // the steps after the first have logged nothing at error level.
    EXPECT_EQ(messages.size(), 5u) << ::testing::PrintToString(messages);
}

TEST(ServiceCfgEnum, MissingDirectoryAndFailedMove) {
    // With an empty layout there is no base directory. Both steps must report that as an error
    // instead of returning an empty list.
    Appliance appliance(ApplianceSpec{});
    auto out = Steps(appliance, {"enum", "names"});
    EXPECT_EQ(out, (std::vector<std::string>{"enum -1 0x0900 file_enum_dir",
                                             "names -1 0x0900 file_enum_dir"}));

    // A file in the error directory's place: the invalid file cannot be moved, stays, and is
    // not listed; the enumeration goes on.
    appliance.WriteFile({.path = kBase + "bad.cfg", .content = "{"});
    appliance.WriteFile({.path = kBase + "good.cfg", .content = Base()});
    // The name is taken by a regular file, so mkdir fails with errno 17 just as it does for an
    // existing directory. Only the move that follows, into a path below that file, shows the
    // difference with errno 20.
    appliance.WriteFile({.path = kErrorDir, .content = "in the way"});
    RunResult r;
    out = Steps(appliance, {"enum"}, &r);
    EXPECT_EQ(out, std::vector<std::string>{"enum 0 " + kBase + "good.cfg"});
    EXPECT_EQ(appliance.ReadFileOrEmpty(kBase + "bad.cfg"), "{");
    auto messages = ErrorMessages(r);
    // Stops the test here if the count is wrong, since the lines below index the vector. The order
    // is fixed because a single invalid file produces all three messages.
    ASSERT_EQ(messages.size(), 3u) << ::testing::PrintToString(messages);
    // A file that does not parse gets this one line from the validation, without the "CheckFromat
    // failed" line that follows the other reasons.
    EXPECT_EQ(messages[0],
              "service_cfg_validate.cpp [" + kBase + "bad.cfg] is not a json format file.");
    EXPECT_EQ(messages[1],
              "service_cfg_enum.cpp Failed to mkdir [" + kErrorDir + "] errno=17/File exists");
    EXPECT_EQ(messages[2], "service_cfg_enum.cpp Failed to move file [" + kBase + "bad.cfg] to [" +
                               kErrorDir + "/bad.cfg] errno=20/Not a directory");
}

// A file that could not be read is not known to be invalid: it stays where it is (and is not
// listed); only a file read whole and found invalid moves away.
TEST(ServiceCfgEnum, OnlyAFileReadWholeAndFoundInvalidMovesAway) {
    struct Case {
        const char *name;
        kelosim::FileSpec file;
        bool moves;
    };
    // locked.cfg holds the same invalid text as invalid.cfg, so the different outcome comes from
    // the failed open alone and not from the content.
    const Case cases[] = {
        {"invalid", {.path = kBase + "invalid.cfg", .content = "{"}, true},
        {"not JSON at all", {.path = kBase + "text.cfg", .content = "auto_start=yes"}, true},
        // A regular file whose read fails with an I/O error.
        {"read fails", {.path = kBase + "io.cfg", .symlinkTarget = "/proc/self/mem"}, false},
        // Permission bits hold once the probe has given up its override.
        {"may not be opened", {.path = kBase + "locked.cfg", .content = "{", .mode = 0}, false},
    };
    // The valid file shows that the enumeration succeeds and goes on listing although its
    // neighbours are invalid or unreadable.
    ApplianceSpec layout;
    layout.files.push_back({.path = kBase + "good.cfg", .content = Base()});
    for (const auto &c : cases) {
        layout.files.push_back(c.file);
    }
    Appliance appliance(layout);
    // "nodac" has to come first and in the same process. Without it a privileged probe could open
    // locked.cfg despite its mode 0, find "{" invalid and move the file.
    auto out = Steps(appliance, {"nodac", "enum"});
    EXPECT_EQ(out, (std::vector<std::string>{"nodac 0", "enum 0 " + kBase + "good.cfg"}));
    for (const auto &c : cases) {
        const std::string name = c.file.path.substr(kBase.size());
        // Uses lstat because io.cfg is a link to /proc/self/mem: the question is where the link
        // itself is, not whether its target can be reached.
        auto isThere = [&](const std::string &path) {
            struct stat st {};
            return lstat(appliance.HostPath(path).c_str(), &st) == 0;
        };
        // Together with the next check this demands that the file is in exactly one of the two
        // places, so a copy left behind or a lost file fails as well.
        EXPECT_EQ(isThere(kBase + name), !c.moves) << c.name;
        EXPECT_EQ(isThere(kErrorDir + "/" + name), c.moves) << c.name;
    }
}

// ---- The three kinds and their merge ---------------------------------------------------------

TEST(ServiceCfgRootObject, MergesTopLevelMembersOfTheThreeKinds) {
    // "display_name" is in all three texts, "required_resource" in the base and the override,
    // "extra" only in the override and "pause" only in the run-time text. The merged result thus
    // shows which kind wins and that members found in one kind survive.
    const std::string base = Base(R"("display_name": "Base", "service_name": "svc",
                                     "required_resource": {"volume": ["v1"], "share": ["s1"]})");
    const std::string override = R"({"display_name": "Override",
                                     "required_resource": {"share": ["s2"]}, "extra": [1]})";
    const std::string runtime = R"({"display_name": "Runtime", "pause": "yes"})";
    ApplianceSpec layout;
    layout.files = {{.path = kBase + "svc.cfg", .content = base},
                    {.path = kOverride + "svc.cfg", .content = override},
                    {.path = kRuntime + "svc.cfg", .content = runtime},
                    {.path = kBase + "plain.cfg", .content = Base()}};
    Appliance appliance(layout);
    // "root" gives the merged configuration and "kind" a single file's content. The kinds are read
    // after the merge in the same process, so they also show that merging did not alter the files.
    auto out = Steps(appliance, {"root:svc", "kind:svc:0", "kind:svc:1", "kind:svc:2", "root:plain",
                                 "kind:plain:1", "kind:plain:2", "kind:svc:3"});
    ASSERT_EQ(out.size(), 8u);
    // A later kind replaces a whole member: the base's "volume" is gone with its
    // "required_resource".
    EXPECT_TRUE(SameJson(Rest(out[0], "root "),
                         R"({"auto_start": "yes", "init_job_map": {"upstart": ["svc"]},
                             "display_name": "Runtime", "service_name": "svc",
                             "required_resource": {"share": ["s2"]}, "extra": [1],
                             "pause": "yes"})"));
    EXPECT_TRUE(SameJson(Rest(out[1], "kind "), base));
    EXPECT_TRUE(SameJson(Rest(out[2], "kind "), override));
    EXPECT_TRUE(SameJson(Rest(out[3], "kind "), runtime));
    EXPECT_TRUE(SameJson(Rest(out[4], "root "), Base()));
    // Missing override and run-time files read as empty objects.
    EXPECT_EQ(out[5], "kind {}");
    EXPECT_EQ(out[6], "kind {}");
    // 3 is past the last kind. The refusal comes from the function that builds the path, before
    // there is a file to read.
    EXPECT_EQ(out[7], "kind null 0x0D00 service_cfg_config_path_get");
}

TEST(ServiceCfgRootObject, BrokenKinds) {
    ApplianceSpec layout;
    layout.files = {
        // An override holding an array is deleted and the base is used alone.
        {.path = kBase + "arr.cfg", .content = Base(R"("display_name": "Base")")},
        {.path = kOverride + "arr.cfg", .content = R"([{"display_name": "Override"}])"},
        // A run-time file that does not parse is ignored and kept.
        {.path = kBase + "torn.cfg", .content = Base(R"("display_name": "Base")")},
        {.path = kRuntime + "torn.cfg", .content = R"({"display_name": "Run)"},
        // Without a valid base file nothing counts.
        {.path = kOverride + "ghost.cfg", .content = Base()},
        {.path = kRuntime + "ghost.cfg", .content = Base()},
        {.path = kBase + "invalid.cfg", .content = R"({"auto_start": "yes"})"},
        {.path = kBase + "list.cfg", .content = R"([{"auto_start": "yes"}])"},
    };
    Appliance appliance(layout);
    RunResult r;
    auto out =
        Steps(appliance, {"root:arr", "root:torn", "root:ghost", "root:invalid", "root:list"}, &r);
    ASSERT_EQ(out.size(), 5u);
    EXPECT_TRUE(SameJson(Rest(out[0], "root "), Base(R"("display_name": "Base")")));
    EXPECT_TRUE(SameJson(Rest(out[1], "root "), Base(R"("display_name": "Base")")));
    // The three failures differ by stage: no base file gives 0x0700, a base object that breaks the
    // rules fails in the validation with 0x4000, and a base that is an array is refused with
    // 0x4000 before the validation runs.
    EXPECT_EQ(out[2], "root null 0x0700 service_cfg_root_object_get_by_type");
    EXPECT_EQ(out[3], "root null 0x4000 service_cfg_validate");
    EXPECT_EQ(out[4], "root null 0x4000 service_cfg_root_object_get_by_type");

    // The read itself deletes the override, so a "root" step can change the disk.
    EXPECT_FALSE(appliance.Exists(kOverride + "arr.cfg"));
    EXPECT_EQ(appliance.ReadFileOrEmpty(kRuntime + "torn.cfg"), R"({"display_name": "Run)");
    // Reading never moves a base file; only the enumeration does.
    EXPECT_TRUE(appliance.Exists(kBase + "invalid.cfg"));

    // Compared as a whole and in order. torn has no entry, so an unparsable run-time file leaves
    // no error-level message, and "type [1]" is the kind number of the override.
    EXPECT_EQ(ErrorMessages(r),
              (std::vector<std::string>{
                  "service_cfg_root_object_get_by_type.cpp Incorrect object format on service "
                  "[arr] type [1] config, remove file [" +
                      kOverride + "arr.cfg]",
                  "service_cfg_root_object_get_by_type.cpp service config for service [ghost] "
                  "is not exist",
                  "service_cfg_validate.cpp required key [init_job_map] not exist",
                  "service_cfg_validate.cpp [" + kBase + "invalid.cfg] CheckFromat failed",
                  "service_cfg_root_object_get_by_type.cpp Failed to validate service file [" +
                      kBase + "invalid.cfg]",
                  "service_cfg_root_object_get_by_type.cpp Incorrect object format on service "
                  "[list]",
              }));
}

// ---- String values, run state, package -------------------------------------------------------

struct RunCase {
    // Serves as file name, as step argument and as label in failure messages, so it must be unique
    // in the table.
    const char *service;
    // The complete text of the base file, as built by the two-argument Base.
    std::string base;
    std::string runtime;  // empty: no run-time file
    const char *runkey;   // the probe's line after "runkey "
    // 1 for the run states 1 and 3; 0 for state 2 and also when the run state cannot be read.
    int enabled;
};

// A "yes" gives run state 1, "no" gives 2 and "pause" gives 3, whatever the letter case. A "pause"
// member set to yes turns 1 into 3 but leaves 2 alone. Extra characters are accepted in "pause1"
// but not in "yes123". A run-time value of the wrong type, null included, is an error and does not
// fall back to the base.
TEST(ServiceCfgRunState, Table) {
    const RunCase cases[] = {
        {"yes", Base(R"("yes")", ""), "", "0 1", 1},
        {"yes-pause-yes", Base(R"("YES")", R"("pause": "Yes")"), "", "0 3", 1},
        {"yes-pause-no", Base(R"("yes")", R"("pause": "no")"), "", "0 1", 1},
        {"no", Base(R"("no")", ""), "", "0 2", 0},
        {"no-pause-yes", Base(R"("No")", R"("pause": "yes")"), "", "0 2", 0},
        {"pause", Base(R"("PAUSE")", ""), "", "0 3", 1},
        {"pause-cut", Base(R"("pause1")", ""), "", "0 3", 1},
        {"other", Base(R"("yesno")", ""), "", "-1 0x4000 service_cfg_runkey_get", 0},
        {"long-yes", Base(R"("yes123")", ""), "", "-1 0x4000 service_cfg_runkey_get", 0},
        {"empty", Base(R"("")", ""), "", "-1 0x4000 service_cfg_runkey_get", 0},
        {"pause-number", Base(R"("yes")", R"("pause": 1)"), "",
         "-1 0x4000 service_cfg_string_value_get", 0},
        // The run-time kind decides over the base.
        {"runtime-no", Base(R"("yes")", ""), R"({"auto_start": "no"})", "0 2", 0},
        {"runtime-pause", Base(R"("no")", ""), R"({"auto_start": "Pause"})", "0 3", 1},
        {"runtime-number", Base(R"("yes")", ""), R"({"auto_start": 0})",
         "-1 0x4000 service_cfg_string_value_get", 0},
        {"runtime-null", Base(R"("yes")", ""), R"({"auto_start": null})",
         "-1 0x4000 service_cfg_string_value_get", 0},
    };
    ApplianceSpec layout;
    std::vector<std::string> steps;
    for (const auto &c : cases) {
        layout.files.push_back({.path = kBase + c.service + ".cfg", .content = c.base});
        // No file at all is written for an empty text, so the service really lacks the run-time
        // kind instead of having an empty file.
        if (!c.runtime.empty()) {
            layout.files.push_back({.path = kRuntime + c.service + ".cfg", .content = c.runtime});
        }
        // Each case adds exactly two steps, run state first. The checks below depend on this: case
        // i has its answers at 2 * i and 2 * i + 1.
        steps.push_back(std::string("runkey:") + c.service);
        steps.push_back(std::string("enabled:") + c.service);
    }
    // "-null" makes the probe pass a null pointer. These three steps come after the table, so
    // their answers start at index 2 * std::size(cases).
    steps.insert(steps.end(), {"runkey:absent", "enabled:absent", "runkey:-null"});
    Appliance appliance(layout);
    auto out = Steps(appliance, steps);
    // Guards the indexing below, which would read past the end if the probe printed fewer lines
    // than there were steps.
    ASSERT_EQ(out.size(), steps.size());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(out[2 * i], std::string("runkey ") + cases[i].runkey) << cases[i].service;
        EXPECT_EQ(out[2 * i + 1], "enabled " + std::to_string(cases[i].enabled))
            << cases[i].service;
    }
    const std::size_t n = 2 * std::size(cases);
    EXPECT_EQ(out[n], "runkey -1 0x0700 service_cfg_root_object_get_by_type");
    // The same missing service that gives "runkey" an error is simply not enabled here; the
    // failure is folded into 0.
    EXPECT_EQ(out[n + 1], "enabled 0");
    EXPECT_EQ(out[n + 2], "runkey -1 0x0D00 service_cfg_runkey_get");
}

TEST(ServiceCfgStringValue, ValuesAndPackages) {
    ApplianceSpec layout;
    // The run-time "Directory" replaces the base's "Directory Server", so the string steps also
    // show that values come from the merged configuration.
    layout.files = {
        {.path = kBase + "pkg.cfg",
         .content = Base(R"("is_package": "yes", "display_name": "Directory Server",
                            "port": 389)")},
        {.path = kRuntime + "pkg.cfg", .content = R"({"display_name": "Directory"})"},
        {.path = kBase + "capital.cfg", .content = Base(R"("is_package": "Yes")")},
        {.path = kBase + "padded.cfg", .content = Base(R"("is_package": "yes ")")},
        {.path = kBase + "number.cfg", .content = Base(R"("is_package": 1)")},
        {.path = kBase + "plain.cfg", .content = Base()},
    };
    Appliance appliance(layout);
    RunResult r;
    // The last part of a "string" step is the buffer size. With 4 the value "Directory" is cut to
    // "Dir", three characters and the terminator, and still counts as found. The result is 1 for a
    // value, 0 for a missing key and -1 for an error, including a size of 0.
    auto out =
        Steps(appliance,
              {"string:pkg:display_name:64", "string:pkg:display_name:4", "string:pkg:missing:64",
               "string:pkg:port:64", "string:pkg:display_name:0", "string:-null:display_name:64",
               "string:pkg:-null:64", "string:absent:display_name:64", "package:pkg",
               "package:capital", "package:padded", "package:number", "package:plain",
               "package:absent", "package:-null", "enabled:-null"},
              &r);
    // Only the exact text "yes" makes a package: "Yes", "yes " and the number 1 give 0, unlike
    // "auto_start", where letter case is ignored. A missing service or a null name gives 0 as
    // well.
    EXPECT_EQ(out, (std::vector<std::string>{
                       "string 1 [Directory]",
                       "string 1 [Dir]",
                       "string 0",
                       "string -1 0x4000 service_cfg_string_value_get",
                       "string -1 0x0D00 service_cfg_string_value_get",
                       "string -1 0x0D00 service_cfg_string_value_get",
                       "string -1 0x0D00 service_cfg_string_value_get",
                       "string -1 0x0700 service_cfg_root_object_get_by_type",
                       "package 1",
                       "package 0",
                       "package 0",
                       "package 0",
                       "package 0",
                       "package 0",
                       "package 0",
                       "enabled 0",
                   }));
    // "package" and "enabled" return a plain 0 for a null name, so the log line is the one sign
    // that the argument was refused.
    auto messages = ErrorMessages(r);
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "service_is_package.cpp Invaild Argument (((void *)0) != szService)=[0]"),
              1)
        << ::testing::PrintToString(messages);
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "service_is_enabled.cpp Invaild Argument (((void *)0) != szService)=[0]"),
              1);
}

// ---- Information items -----------------------------------------------------------------------

class ServiceCfgInfo : public ::testing::Test {
  protected:
    // Static, so that a test can call it again to get the original texts.
    // SetWritesTheKindOfTheItem takes the base of svc from files[0], so that entry has to stay
    // first.
    static ApplianceSpec Layout() {
        ApplianceSpec layout;
        // The entries carry the edge cases: "up1" appears twice, "request_service" mixes in a
        // number, bare has none of the optional members, and odd has a run-time
        // "required_resource" that is a string instead of an object.
        layout.files = {
            {.path = kBase + "svc.cfg", .content = R"({"auto_start": "yes",
                            "init_job_map": {"upstart": ["up1", "up2", "up1"], "sysv": ["sv"]},
                            "required_resource": {"volume": ["/volume1"], "share": ["homes"]},
                            "required_keloservice": ["a", "b"], "conflict_keloservice": ["c"],
                            "custom": ["from-base"], "request_service": ["q", 5]})"},
            {.path = kRuntime + "svc.cfg", .content = R"({"pause": "no", "custom": ["r1"]})"},
            {.path = kBase + "bare.cfg", .content = Base()},
            {.path = kBase + "odd.cfg", .content = Base()},
            {.path = kRuntime + "odd.cfg", .content = R"({"required_resource": "x"})"},
        };
        return layout;
    }
    // googletest builds a new fixture object for every test, so each one starts from a fresh
    // appliance and may write to it freely.
    Appliance appliance_{Layout()};
};

TEST_F(ServiceCfgInfo, GetReadsTheEffectiveConfiguration) {
    // The number selects one item by a single bit, from 0x001 to 0x100. Two bits together (0x003),
    // none (0) and a bit above the range (0x200) are all refused as bad arguments.
    auto out = Steps(appliance_, {
                                     "infoget:svc:0x001",
                                     "infoget:svc:0x002",
                                     "infoget:svc:0x004",
                                     "infoget:svc:0x008",
                                     "infoget:svc:0x010",
                                     "infoget:svc:0x020",
                                     "infoget:svc:0x040",
                                     "infoget:svc:0x080",
                                     "infoget:svc:0x100",
                                     "infoget:bare:0x001",
                                     "infoget:odd:0x002",
                                     "infoget:odd:0x010",
                                     "infoget:svc:0x003",
                                     "infoget:svc:0",
                                     "infoget:svc:0x200",
                                     "infoget:-null:0x001",
                                     "infoget:absent:0x001",
                                 });
    // Lists are returned without duplicates ("up1 up2") and without elements that are not strings
    // (the 5 after "q"). A missing list or parent is an empty success, while a parent of the wrong
    // type, as for odd, is an error.
    EXPECT_EQ(out, (std::vector<std::string>{
                       "infoget 0 /volume1",
                       "infoget 0 homes",
                       "infoget 0 up1 up2",
                       "infoget 0 sv",
                       "infoget 0 a b",
                       "infoget 0 c",
                       "infoget 0",
                       "infoget 0 r1",  // the run-time list replaces the base's
                       "infoget 0 q",
                       "infoget 0",  // no parent, nothing
                       "infoget -1 0x4000 service_cfg_config_info_get",
                       "infoget 0",
                       "infoget -1 0x0D00 service_cfg_config_info_get",
                       "infoget -1 0x0D00 service_cfg_config_info_get",
                       "infoget -1 0x0D00 service_cfg_config_info_get",
                       "infoget -1 0x0D00 service_cfg_config_info_get",
                       "infoget -1 0x0700 service_cfg_root_object_get_by_type",
                   }));
}

TEST_F(ServiceCfgInfo, SetWritesTheKindOfTheItem) {
    // Every "infoget" follows the "infoset" it checks, so the order must stay. Commas separate the
    // values, and ",," stands for an empty string between two others. "custom" goes to the
    // run-time file; the other items set here go to the override.
    auto out = Steps(appliance_, {
                                     "infoset:svc:0x080:upgrade,,other",
                                     "infoget:svc:0x080",
                                     "infoset:svc:0x001:/volume2,/volume1",
                                     "infoget:svc:0x001",
                                     "infoget:svc:0x002",
                                     "infoset:svc:0x010:-null",
                                     "infoget:svc:0x010",
                                     "infoset:fresh:0x100:x",
                                     "mode:" + kRuntime + "svc.cfg",
                                     "mode:" + kOverride + "svc.cfg",
                                     "mode:/usr/kelo/etc/keloservice.override",
                                 });
    // The empty value shows as two blanks in "upgrade  other": it is stored and read back, not
    // dropped.
    EXPECT_EQ(out, (std::vector<std::string>{
                       "infoset 0",
                       "infoget 0 upgrade  other",
                       "infoset 0",
                       "infoget 0 /volume2 /volume1",
                       // The override's "required_resource" hides the base's as a whole.
                       "infoget 0",
                       "infoset 0",
                       // Removed from the override only; the base still has it.
                       "infoget 0 a b",
                       // A service without a base file still gets its override.
                       "infoset 0",
                       "mode 0644",
                       "mode 0644",
                       "mode 0755",
                   }));
    // Other members of each file stay.
    EXPECT_TRUE(SameJson(appliance_.ReadFileOrEmpty(kRuntime + "svc.cfg"),
                         R"({"pause": "no", "custom": ["upgrade", "", "other"]})"));
    // The null list for 0x010 leaves no trace here, because the override never held
    // "required_keloservice"; the item set before it is still in place.
    EXPECT_TRUE(SameJson(appliance_.ReadFileOrEmpty(kOverride + "svc.cfg"),
                         R"({"required_resource": {"volume": ["/volume2", "/volume1"]}})"));
    // The service has no base file, so the override starts from an empty object and holds just the
    // new item.
    EXPECT_TRUE(SameJson(appliance_.ReadFileOrEmpty(kOverride + "fresh.cfg"),
                         R"({"request_service": ["x"]})"));
    // The base file is never written.
    EXPECT_TRUE(SameJson(appliance_.ReadFileOrEmpty(kBase + "svc.cfg"), Layout().files[0].content));
}

TEST_F(ServiceCfgInfo, SetWithAnEmptyListRemovesTheKeyButWritesTheFile) {
    // "custom" is the file's only member, so removing it shows whether the file is then deleted or
    // kept as an empty object.
    appliance_.WriteFile({.path = kRuntime + "bare.cfg", .content = R"({"custom": ["old"]})"});
    // "required_resource" is a string here, which cannot take a "share" list, and "keep" shows
    // what happens to unrelated members.
    appliance_.WriteFile(
        {.path = kOverride + "odd.cfg", .content = R"({"required_resource": "x", "keep": 1})"});
    // "-" stands for an empty list and "-null" for a null one; both remove the key. With the
    // run-time list gone, the last step finds the base's "from-base" again.
    auto out = Steps(appliance_, {"infoset:svc:0x080:-", "infoset:bare:0x080:-null",
                                  "infoset:odd:0x002:s1", "infoget:svc:0x080"});
    EXPECT_EQ(out, (std::vector<std::string>{"infoset 0", "infoset 0", "infoset 0",
                                             "infoget 0 from-base"}));
    EXPECT_TRUE(SameJson(appliance_.ReadFileOrEmpty(kRuntime + "svc.cfg"), R"({"pause": "no"})"));
    EXPECT_TRUE(SameJson(appliance_.ReadFileOrEmpty(kRuntime + "bare.cfg"), "{}"));
    // A parent that is not an object is replaced by one.
    EXPECT_TRUE(SameJson(appliance_.ReadFileOrEmpty(kOverride + "odd.cfg"),
                         R"({"required_resource": {"share": ["s1"]}, "keep": 1})"));
}

TEST_F(ServiceCfgInfo, SetRefusals) {
    // Valid JSON, but an array, so there is no object to put the item into.
    appliance_.WriteFile({.path = kRuntime + "bare.cfg", .content = R"(["custom"])"});
    RunResult r;
    // The same step for bare is given twice on purpose, since the first attempt removes the file
    // that made it fail. "a/b" is refused as a service name because it contains a slash.
    auto out = Steps(appliance_,
                     {"infoset:-null:0x080:a", "infoset:svc:0x081:a", "infoset:svc:0:a",
                      "infoset:bare:0x080:a", "infoset:bare:0x080:a", "infoset:a/b:0x080:a"},
                     &r);
    EXPECT_EQ(out, (std::vector<std::string>{
                       "infoset -1 0x0D00 service_cfg_config_info_set",
                       "infoset -1 0x0D00 service_cfg_config_info_set",
                       "infoset -1 0x0D00 service_cfg_config_info_set",
                       // The array file is removed by the read that refuses it; the next
                       // attempt starts from an empty object.
                       "infoset -1 0x4000 service_cfg_root_object_get_by_type",
                       "infoset 0",
                       "infoset -1 0x0D00 service_cfg_config_path_get",
                   }));
    EXPECT_TRUE(
        SameJson(appliance_.ReadFileOrEmpty(kRuntime + "bare.cfg"), R"({"custom": ["a"]})"));
    auto messages = ErrorMessages(r);
    // The two are the steps whose error comes from a called function: the array file and the name
    // with a slash. The three refused arguments end earlier and do not log this line.
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "service_cfg_config_info_set.cpp Failed to get json object for set "
                         "service config info"),
              2)
        << ::testing::PrintToString(messages);
}

// ---- Writes on a full file system ------------------------------------------------------------

TEST(ServiceCfgFullFileSystem, WriteFailsAndLeavesTheOldFile) {
    ApplianceSpec layout;
    layout.files = {{.path = kBase + "svc.cfg", .content = Base()}};
    // One mebibyte is enough for the old file and is filled quickly by dd.
    layout.volumes.push_back({.fsType = "tmpfs", .sizeMiB = 1});
    // Everything below runs in one shell command whose parts are joined by "&&". dd ends with an
    // error once the volume is full, so "; true" hides its exit code; otherwise the probe would
    // not be started.
    Appliance appliance(layout);
    // The run-time directory is on the small volume, which is then filled.
    RunResult r = appliance.Run(
        {"/bin/sh", "-c",
         "mkdir -p /volume1/service && echo '{\"custom\": [\"old\"]}' > /volume1/service/svc.cfg"
         " && mkdir -p /run/keloservice && ln -s /volume1/service /run/keloservice/service"
         " && (dd if=/dev/zero of=/volume1/filler bs=64k 2>/dev/null; true) && " +
             std::string(CORE_PROBE_BIN) + " service infoset:svc:0x080:" + std::string(3000, 'r') +
             " && ls /volume1/service"});
    // The probe exits with 0 although its step fails, so a 0 here means that the whole chain ran,
    // down to the final ls.
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    // The ls output names svc.cfg alone: the failed write left no partial or temporary file beside
    // it.
    EXPECT_EQ(r.out, "infoset -1 0x0B00 service_cfg_json_file_write\nsvc.cfg\n");
    // The old text is intact, including the line break that echo added.
    EXPECT_EQ(appliance.ReadFileOrEmpty("/volume1/service/svc.cfg"), "{\"custom\": [\"old\"]}\n");
}

// ---- Syslog lines ----------------------------------------------------------------------------

TEST(ServiceCfgLog, ValidationAndArgumentMessages) {
    // Outside the service directories: "validate" takes a full path, so the files need not belong
    // to a service.
    const std::string dir = "/tmp/cfg/";
    struct Case {
        const char *file;
        const char *content;
        const char *message;  // before "[path] CheckFromat failed"; the path stands for %p
    };
    // Each text has a single fault, so the message names one known reason and does not depend on
    // the order in which the rules are checked.
    const Case cases[] = {
        {"nojson.cfg", "{", "[%p] is not a json format file."},
        {"array.cfg", "[]", "[%p] is not a json type object"},
        {"noinit.cfg", R"({"auto_start": "yes"})", "required key [init_job_map] not exist"},
        {"parent.cfg",
         R"({"auto_start": "yes", "init_job_map": {"upstart": ["u"]}, "required_resource": []})",
         "[required_resource] is not a json type object"},
        {"nokey.cfg", R"({"init_job_map": {"upstart": ["u"]}})",
         "required key [auto_start] not exist"},
        {"type.cfg", R"({"auto_start": true, "init_job_map": {"upstart": ["u"]}})",
         "[auto_start] json type is not correct"},
        {"empty.cfg", R"({"auto_start": "no", "init_job_map": {"upstart": ["u"], "sysv": []}})",
         "[sysv] json array is empty"},
    };
    ApplianceSpec layout;
    std::vector<std::string> steps;
    for (const auto &c : cases) {
        layout.files.push_back({.path = dir + c.file, .content = c.content});
        steps.push_back("validate:" + dir + c.file);
    }
    // Placed after the table's steps, because the expected messages are compared in order and the
    // results are indexed by case.
    steps.insert(steps.end(), {"validate:-null", "path:0:-null:16", "path:0:svc:-null",
                               "path:0:svc:0", "root:-null", "kind:-null:0"});
    Appliance appliance(layout);
    RunResult r;
    // All steps share one run, so the messages arrive in step order and can be compared with a
    // single list.
    auto out = Steps(appliance, steps, &r);
    std::vector<std::string> expected;
    for (const auto &c : cases) {
        const std::string path = dir + c.file;
        std::string message = c.message;
        // "[%p] is not a json format file." becomes "[/tmp/cfg/nojson.cfg] is not a json format
        // file."; a message without %p, such as the "required key" ones, stays as it is.
        if (std::size_t at = message.find("%p"); at != std::string::npos) {
            message.replace(at, 2, path);
        }
        expected.push_back("service_cfg_validate.cpp " + message);
        // Only the file that does not parse lacks the second line. c.file is wrapped in a
        // std::string because comparing two char pointers would compare addresses, not text.
        if (std::string(c.file) != "nojson.cfg") {
            expected.push_back("service_cfg_validate.cpp [" + path + "] CheckFromat failed");
        }
    }
    // Starts with the blank that ErrorMessages keeps after the file name. Its one open bracket
    // belongs to the checked condition, so "0 < cbPath)=[0]" completes it to "(0 < cbPath)=[0]".
    const std::string invalid = " Invaild Argument (";
    // One line for each of the six argument steps, in the order in which they were added.
    expected.insert(
        expected.end(),
        {"service_cfg_validate.cpp Bad Parameters.",
         "service_cfg_config_path_get.cpp" + invalid + "((void *)0) != szServ)=[0]",
         "service_cfg_config_path_get.cpp" + invalid + "((void *)0) != szPath)=[0]",
         "service_cfg_config_path_get.cpp" + invalid + "0 < cbPath)=[0]",
         "service_cfg_root_object_get.cpp" + invalid + "((void *)0) != szServ)=[0]",
         "service_cfg_root_object_get_by_type.cpp" + invalid + "((void *)0) != szServ)=[0]"});
    // Compares content, order and number at once: 13 lines from the seven files, one for
    // nojson.cfg and two for each of the others, plus six from the argument steps.
    EXPECT_EQ(ErrorMessages(r), expected);
    // Every one of them is logged at error level.
    EXPECT_EQ(r.Messages().size(), expected.size());
    // The validate steps were added first, so out[i] belongs to cases[i]. Every reason ends in the
    // same error code, which leaves the log as the place where they differ.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(out[i], "validate -1 0x4000 service_cfg_validate") << cases[i].file;
    }
}

}  // namespace

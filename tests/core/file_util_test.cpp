// The small file utilities: touch, regular-file test, directory listing, reading lines and
// recursive directory creation, in a private directory; their syslog lines in an appliance.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "appliance.h"
#include "core/core.h"
#include "proc_test_util.h"

namespace {

using proc_test::ReadFile;
using proc_test::TempDir;
using proc_test::WriteFile;

// Loaded into the error state before a call, so that reading it back afterwards proves the call
// set no code. It has to differ from the ERR_ codes the tests expect.
constexpr int kSentinel = 0x7700;
void MarkErrorState() {
    TLIBCErrSet(kSentinel, "test", 1);
}

// A list that is released at the end of the test.
class List {
  public:
    // Starts with an empty list, so the count seen after a call is that of the call's own entries
    // unless the test appended something first.
    List() : list_(TLIBCSzListAlloc(0)) {}
    ~List() { TLIBCSzListFree(list_); }
    // Copying is ruled out because two owners of one pointer would both free it.
    List(const List &) = delete;
    List &operator=(const List &) = delete;

    // Gives the address of the held pointer rather than of this object, so &list fits the
    // library's TLIBSzList ** parameters. If a call stores another pointer there, Items() and the
    // destructor use the new one.
    TLIBSzList **operator&() { return &list_; }
    std::vector<std::string> Items() const {
        std::vector<std::string> items;
        for (int i = 0; i < list_->count; ++i) {
            items.push_back(TLIBCSzListGet(list_, i));
        }
        return items;
    }
    // Directory entries come in no fixed order, so listings are compared sorted. The order is by
    // byte value, which puts capitals first: "Other.CONF" comes before "data@brick1".
    std::vector<std::string> Sorted() const {
        auto items = Items();
        std::sort(items.begin(), items.end());
        return items;
    }

  private:
    TLIBSzList *list_;
};

struct stat Stat(const std::string &path) {
    struct stat st {};
    // lstat describes a link itself, not its target. On failure the mode becomes 0, so S_ISREG and
    // S_ISDIR are both false and a missing path fails the expectation.
    if (lstat(path.c_str(), &st) != 0) {
        st.st_mode = 0;
    }
    return st;
}

// ---- Touch and regular-file test ---------------------------------------------------------

TEST(FileTouch, CreatesAMissingFileAndLeavesAnExistingOneAlone) {
    TempDir dir;
    const std::string existing = dir / "existing", fresh = dir / "fresh";
    WriteFile(existing, "content");
    // Access and modification time are both set far in the past, so a touch that updated the
    // existing file would show at once as a changed st_mtim.
    const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, existing.c_str(), past, 0), 0);

    EXPECT_EQ(TLIBCFileTouch(existing.c_str()), 0);
    EXPECT_EQ(Stat(existing).st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(ReadFile(existing), "content");

    EXPECT_EQ(TLIBCFileTouch(fresh.c_str()), 0);
    EXPECT_TRUE(S_ISREG(Stat(fresh).st_mode));
    EXPECT_EQ(Stat(fresh).st_size, 0);

    // Through a symbolic link to a regular file: nothing to do either.
    ASSERT_EQ(symlink(existing.c_str(), (dir / "link").c_str()), 0);
    EXPECT_EQ(TLIBCFileTouch((dir / "link").c_str()), 0);
    EXPECT_EQ(Stat(existing).st_mtim.tv_sec, 1000000000);
}

TEST(FileTouch, Failures) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    // One mark serves all three calls below, because none of them may change it. The null call has
    // to come last, since it replaces the mark with a code of its own.
    MarkErrorState();
    EXPECT_EQ(TLIBCFileTouch((dir / "sub").c_str()), -1);
    EXPECT_EQ(TLIBCFileTouch((dir / "missing/file").c_str()), -1);
    // A FIFO without a reader fails instead of blocking the caller.
    EXPECT_EQ(TLIBCFileTouch((dir / "fifo").c_str()), -1);
    EXPECT_EQ(TLIBCErrGet(), kSentinel) << "these failures set no code";
    EXPECT_EQ(TLIBCFileTouch(nullptr), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
}

TEST(FileIsRegular, FollowsLinksAndNeverSetsTheErrorState) {
    TempDir dir;
    WriteFile(dir / "file", "x");
    mkdir((dir / "sub").c_str(), 0755);
    symlink((dir / "file").c_str(), (dir / "to-file").c_str());
    symlink((dir / "sub").c_str(), (dir / "to-dir").c_str());
    symlink((dir / "none").c_str(), (dir / "dangling").c_str());
    struct Case {
        std::string path;
        int result;
    };
    // A link is judged by its target, so "to-file" gives 1 and "to-dir" gives 0. A dangling link,
    // a missing name and a device all give a plain 0, not an error.
    const Case cases[] = {
        {dir / "file", 1},     {dir / "to-file", 1}, {dir / "sub", 0}, {dir / "to-dir", 0},
        {dir / "dangling", 0}, {dir / "none", 0},    {"/dev/null", 0},
    };
    MarkErrorState();
    for (const auto &c : cases) {
        EXPECT_EQ(TLIBCFileIsRegular(c.path.c_str()), c.result) << c.path;
    }
    // Null is an ordinary "no" here and leaves the mark in place, whereas TLIBCFileTouch answers
    // null with -1 and a code.
    EXPECT_EQ(TLIBCFileIsRegular(nullptr), 0);
    EXPECT_EQ(TLIBCErrGet(), kSentinel);
}

// ---- Directory listing -------------------------------------------------------------------

class FileEnumDir : public ::testing::Test {
  protected:
    void SetUp() override {
        WriteFile(dir_ / "file.conf", "x");
        WriteFile(dir_ / "Other.CONF", "x");
        WriteFile(dir_ / "data@brick1", "x");
        mkdir((dir_ / "sub").c_str(), 0755);
        mkdir((dir_ / "vol@brick2").c_str(), 0755);
        symlink((dir_ / "file.conf").c_str(), (dir_ / "link").c_str());
        symlink((dir_ / "sub").c_str(), (dir_ / "dirlink").c_str());
        symlink((dir_ / "none").c_str(), (dir_ / "dangling").c_str());
        mkfifo((dir_ / "fifo").c_str(), 0644);
    }
    TempDir dir_;
};

TEST_F(FileEnumDir, KindsAndPatterns) {
    struct Case {
        const char *name;
        const char *pattern;
        // Kind bits and pattern bits share this one value. With no kind bit set both kinds are
        // listed, even if a pattern bit is present: the "prefix" row passes only
        // TLIB_KV_MATCH_PREFIX and still finds a directory.
        int flags;
        // Must be written in byte order, because it is compared with Sorted().
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"regular files and links to them",
         nullptr,
         TLIB_FILE_ENUM_FILES,
         {"Other.CONF", "data@brick1", "file.conf", "link"}},
        {"directories and links to them",
         nullptr,
         TLIB_FILE_ENUM_DIRS,
         {"dirlink", "sub", "vol@brick2"}},
        {"both kinds when neither is asked for",
         nullptr,
         0,
         {"Other.CONF", "data@brick1", "dirlink", "file.conf", "link", "sub", "vol@brick2"}},
        {"both flags",
         nullptr,
         TLIB_FILE_ENUM_DIRS | TLIB_FILE_ENUM_FILES,
         {"Other.CONF", "data@brick1", "dirlink", "file.conf", "link", "sub", "vol@brick2"}},
        {"contains", "@brick", 0, {"data@brick1", "vol@brick2"}},
        {"suffix", ".conf", TLIB_FILE_ENUM_FILES | TLIB_KV_MATCH_SUFFIX, {"file.conf"}},
        {"suffix ignoring case",
         ".conf",
         TLIB_FILE_ENUM_FILES | TLIB_KV_MATCH_SUFFIX | TLIB_KV_MATCH_IGNORE_CASE,
         {"Other.CONF", "file.conf"}},
        {"prefix", "vol", TLIB_KV_MATCH_PREFIX, {"vol@brick2"}},
        {"nothing matches", "zzz", 0, {}},
    };
    for (const auto &c : cases) {
        List list;
        // The return value is the list's length after the call, which equals the number of matches
        // only because each row starts with a new list.
        EXPECT_EQ(TLIBCFileEnumDir(dir_.Path().c_str(), c.pattern, &list, c.flags),
                  static_cast<int>(c.names.size()))
            << c.name;
        EXPECT_EQ(list.Sorted(), c.names) << c.name;
    }
}

TEST_F(FileEnumDir, AppendsToTheListAndCountsWhatWasThere) {
    List list;
    ASSERT_GE(TLIBCSzListAppend(&list, "earlier"), 0);
    // The result 2 is "earlier" plus "vol@brick2". "data@brick1" also contains the pattern but is
    // a file, and the entry already in the list is not filtered by the pattern.
    EXPECT_EQ(TLIBCFileEnumDir(dir_.Path().c_str(), "@brick", &list, TLIB_FILE_ENUM_DIRS), 2);
    EXPECT_EQ(list.Items().front(), "earlier");
    EXPECT_EQ(list.Items().back(), "vol@brick2");
}

TEST_F(FileEnumDir, Failures) {
    List list;
    struct Case {
        const char *name;
        const char *directory;
        bool withList;
        int flags;
        int code;
    };
    // The rows keep only c_str() pointers, so these strings are named variables that outlive the
    // table.
    const std::string file = dir_ / "file.conf", missing = dir_ / "missing";
    const Case cases[] = {
        {"no directory", nullptr, true, 0, ERR_BAD_PARAMETERS},
        {"no list", dir_.Path().c_str(), false, 0, ERR_BAD_PARAMETERS},
        {"negative flags", dir_.Path().c_str(), true, -1, ERR_BAD_PARAMETERS},
        {"missing directory", missing.c_str(), true, 0, ERR_OPEN_FAILED},
        {"a file", file.c_str(), true, 0, ERR_OPEN_FAILED},
    };
    for (const auto &c : cases) {
        MarkErrorState();
        EXPECT_EQ(TLIBCFileEnumDir(c.directory, nullptr, c.withList ? &list : nullptr, c.flags), -1)
            << c.name;
        EXPECT_EQ(TLIBCErrGet(), c.code) << c.name;
    }
    // The same list went through the failing calls, so finding it empty shows that none of them
    // left an entry behind.
    EXPECT_TRUE(list.Items().empty());
}

// ---- Reading lines -----------------------------------------------------------------------

TEST(FileReadLines, PiecesOfAtMost1023BytesKeepingLineBreaks) {
    TempDir dir;
    // With its line break this line is 2001 bytes. It comes back as a piece of 1023 and a piece of
    // 978, the latter being 977 letters and the break.
    const std::string longLine(2000, 'x');
    WriteFile(dir / "file", "a\n\nb\n" + longLine + "\ntail");
    List list;
    ASSERT_GE(TLIBCSzListAppend(&list, "earlier"), 0);
    // Success is 0, not a count as with TLIBCFileEnumDir; the pieces go after what the list
    // already held.
    EXPECT_EQ(TLIBCFileReadLines((dir / "file").c_str(), &list), 0);
    EXPECT_EQ(list.Items(),
              (std::vector<std::string>{"earlier", "a\n", "\n", "b\n", std::string(1023, 'x'),
                                        std::string(977, 'x') + "\n", "tail"}));

    WriteFile(dir / "empty", "");
    List empty;
    // An empty file yields no entries at all, not one empty string.
    EXPECT_EQ(TLIBCFileReadLines((dir / "empty").c_str(), &empty), 0);
    EXPECT_TRUE(empty.Items().empty());
}

TEST(FileReadLines, Failures) {
    TempDir dir;
    List list;
    // The mark is renewed before each call; otherwise ERR_BAD_PARAMETERS left by one call could
    // make the next one's check pass.
    MarkErrorState();
    EXPECT_EQ(TLIBCFileReadLines(nullptr, &list), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
    MarkErrorState();
    EXPECT_EQ(TLIBCFileReadLines((dir / "x").c_str(), nullptr), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
    // A valid address that holds a null list is a separate case from a null address, and both are
    // refused.
    TLIBSzList *none = nullptr;
    MarkErrorState();
    EXPECT_EQ(TLIBCFileReadLines((dir / "x").c_str(), &none), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS);
    MarkErrorState();
    EXPECT_EQ(TLIBCFileReadLines((dir / "missing").c_str(), &list), -1);
    EXPECT_EQ(TLIBCErrGet(), ERR_OPEN_FAILED);
    // A directory opens but cannot be read: a read error, without a code.
    MarkErrorState();
    EXPECT_EQ(TLIBCFileReadLines(dir.Path().c_str(), &list), -1);
    EXPECT_EQ(TLIBCErrGet(), kSentinel);
    EXPECT_TRUE(list.Items().empty());
}

// ---- Recursive directory creation --------------------------------------------------------

class FsMkdirP : public ::testing::Test {
  protected:
    // Created modes depend on the mask, which belongs to the whole process. It is fixed here for
    // predictable modes and put back in TearDown, whatever a test set it to meanwhile.
    void SetUp() override { savedMask_ = umask(022); }
    void TearDown() override { umask(savedMask_); }

    // Runs the call and returns the offset of end in path (-1 when end was not set).
    int Run(const std::string &path, int replace, uid_t uid, gid_t gid, mode_t mode, int *result) {
        // Starts as null so that a call which never sets it can be told from one that stops at
        // offset 0.
        const char *end = nullptr;
        *result = KELOFSMkdirP(path.c_str(), &end, replace, uid, gid, mode);
        // Both pointers lie in the same string, so their difference is valid. The offset stays
        // usable after the call, even when the caller passed a temporary path.
        return end != nullptr ? static_cast<int>(end - path.c_str()) : -1;
    }

    TempDir dir_;
    mode_t savedMask_ = 0;
};

// These types are unsigned, so -1 becomes their largest value. It stands for "not given" in the
// owner, group and mode arguments.
constexpr uid_t kAnyUid = static_cast<uid_t>(-1);
constexpr gid_t kAnyGid = static_cast<gid_t>(-1);
constexpr mode_t kDefault = static_cast<mode_t>(-1);

TEST_F(FsMkdirP, CreatesEveryMissingLevel) {
    struct Case {
        const char *name;
        const char *relative;  // under the private directory
        const char *check;     // a directory that must exist afterwards
    };
    // The rows build on each other and must keep their order: "/a/b" already exists because of the
    // first row, and the last row needs "/a/b/c".
    const Case cases[] = {
        {"nested", "/a/b/c", "/a/b/c"},
        {"all existing", "/a/b", "/a/b"},
        {"trailing slash", "/t/u/", "/t/u"},
        {"double slash", "/d//e", "/d/e"},
        {"through a link to a directory", "/link/f", "/a/b/c/f"},
    };
    // The link dangles when it is made; the first row creates its target.
    ASSERT_EQ(symlink((dir_ / "a/b/c").c_str(), (dir_ / "link").c_str()), 0);
    for (const auto &c : cases) {
        const std::string path = dir_.Path() + c.relative;
        int result = 0;
        MarkErrorState();
        // On success end is the end of the whole string, so a trailing slash counts too: for
        // "/t/u/" it lies after the last slash.
        EXPECT_EQ(Run(path, 0, kAnyUid, kAnyGid, kDefault, &result), static_cast<int>(path.size()))
            << c.name;
        EXPECT_EQ(result, 0) << c.name;
        EXPECT_TRUE(S_ISDIR(Stat(dir_.Path() + c.check).st_mode)) << c.name;
        EXPECT_EQ(TLIBCErrGet(), kSentinel) << c.name;
    }
    // A relative path, from the working directory.
    char cwd[4096];
    // The working directory is shared by the whole process, so it is remembered here and restored
    // before the results are checked.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir_.Path().c_str()), 0);
    int result = 0;
    Run("rel/x", 0, kAnyUid, kAnyGid, kDefault, &result);
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(S_ISDIR(Stat(dir_ / "rel/x").st_mode));
}

TEST_F(FsMkdirP, ModesAndOwners) {
    int result = 0;
    // The default mode works under the process's mask.
    umask(027);
    Run(dir_ / "m1/m2", 0, kAnyUid, kAnyGid, kDefault, &result);
    EXPECT_EQ(result, 0);
    // 0777 with the bits of 027 removed is 0750, for the intermediate level as well as the last.
    EXPECT_EQ(Stat(dir_ / "m1").st_mode & 07777, 0750u);
    EXPECT_EQ(Stat(dir_ / "m1/m2").st_mode & 07777, 0750u);
    // An explicit mode applies exactly, and the mask is restored afterwards.
    Run(dir_ / "x1/x2", 0, kAnyUid, kAnyGid, 0775, &result);
    // Under the mask 027 a plain mkdir with 0775 would give 0750, so seeing 0775 shows that the
    // mask did not take part.
    EXPECT_EQ(result, 0);
    EXPECT_EQ(Stat(dir_ / "x1").st_mode & 07777, 0775u);
    EXPECT_EQ(Stat(dir_ / "x1/x2").st_mode & 07777, 0775u);
    // Setting the mask is the way to read it: the call returns the old value, which must still be
    // 027, and leaves 022 for the steps below.
    EXPECT_EQ(umask(022), 027u);

    // Owners: only what is created gets them; -1 in one of them is the effective id.
    Run(dir_ / "o1/o2", 0, 1234, 5678, 0755, &result);
    EXPECT_EQ(result, 0);
    // Giving a directory to another user needs privilege, so this part has to run as root.
    EXPECT_EQ(Stat(dir_ / "o1/o2").st_uid, 1234u);
    EXPECT_EQ(Stat(dir_ / "o1/o2").st_gid, 5678u);
    Run(dir_ / "o1/o3", 0, kAnyUid, 91, 0755, &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(Stat(dir_ / "o1").st_uid, 1234u) << "an existing directory kept its owner";
    EXPECT_EQ(Stat(dir_ / "o1/o3").st_uid, geteuid());
    EXPECT_EQ(Stat(dir_ / "o1/o3").st_gid, 91u);
    Run(dir_ / "o4", 0, kAnyUid, kAnyGid, 0755, &result);
    EXPECT_EQ(Stat(dir_ / "o4").st_uid, geteuid());
}

TEST_F(FsMkdirP, SomethingThatIsNotADirectoryInTheWay) {
    WriteFile(dir_ / "file", "x");
    ASSERT_EQ(mkdir((dir_ / "p").c_str(), 0755), 0);
    WriteFile(dir_ / "p/leaf", "x");
    struct Case {
        const char *name;
        std::string path;
        int replace;
        int result;
        int code;
        int err;
        std::string endsBefore;  // the part of path after end
    };
    // The rows that replace must stay last, because they turn "file" and "p/leaf", the obstacles
    // of the earlier rows, into directories.
    const Case cases[] = {
        {"an inner component", dir_ / "file/b/c", 0, -1, ERR_PATH_COMPONENT, ENOTDIR, "/b/c"},
        {"the last component", dir_ / "p/leaf", 0, -1, ERR_NOT_DIRECTORY, EEXIST, ""},
        {"the last component with a trailing slash", dir_ / "p/leaf/", 0, -1, ERR_NOT_DIRECTORY,
         EEXIST, "/"},
        {"cannot be created", "/proc/kelo-none/x", 0, -1, ERR_MKDIR_FAILED, 0, "/x"},
        {"replaced", dir_ / "file/b/c", 1, 0, kSentinel, 0, ""},
        {"replaced last", dir_ / "p/leaf", 1, 0, kSentinel, 0, ""},
    };
    for (const auto &c : cases) {
        int result = 0;
        MarkErrorState();
        errno = 0;
        int end = Run(c.path, c.replace, kAnyUid, kAnyGid, kDefault, &result);
        // Saved at once, because the checks that follow may change errno. A row with err 0 makes
        // no claim about it.
        int err = errno;
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(TLIBCErrGet(), c.code) << c.name;
        if (c.err != 0) {
            EXPECT_EQ(err, c.err) << c.name;
        }
        // For "file/b/c" the call stops right after "file", leaving "/b/c". If end was not set,
        // the -1 becomes a huge offset and substr throws, so each row depends on end being set,
        // failures included.
        EXPECT_EQ(c.path.substr(static_cast<std::size_t>(end)), c.endsBefore) << c.name;
    }
    EXPECT_TRUE(S_ISDIR(Stat(dir_ / "file/b/c").st_mode));
    EXPECT_TRUE(S_ISDIR(Stat(dir_ / "p/leaf").st_mode));
}

// ---- Syslog lines, in an appliance -------------------------------------------------------

TEST(FileUtilLog, ArgumentChecksAndFailedTouch) {
    kelosim::ApplianceSpec layout;
    layout.files.push_back({.path = "/tmp/sub", .directory = true});
    kelosim::Appliance appliance(layout);
    struct Case {
        std::vector<std::string> args;
        const char *out;
        const char *file;
        const char *message;
    };
    // The texts must match exactly as logged, spelling included. The null check prints its
    // condition with NULL already expanded to ((void *)0).
    const Case cases[] = {
        {{"mkdirp", "-null"},
         "-1 0x0D00 (none)\n",
         "fs_mkdir_p.cpp",
         "Invaild Argument (((void *)0) != szPath)=[0]"},
        {{"mkdirp", ""},
         "-1 0x0D00 (none)\n",
         "fs_mkdir_p.cpp",
         "Invaild Argument (0 != *szPath)=[0]"},
        {{"touch", "-null"}, "-1\n", "file_touch.cpp", "Bad parameters"},
        {{"touch", "/tmp/sub"},
         "-1\n",
         "file_touch.cpp",
         "file exist: /tmp/sub, errno=Is a directory"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {CORE_PROBE_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = appliance.Run(argv);
        EXPECT_EQ(r.out, c.out) << c.message << r.err;
        auto messages = r.Messages(LOG_ERR);
        // One error line per failure, neither none nor two. The assertion also stops the test
        // before messages[0] is read from an empty list.
        ASSERT_EQ(messages.size(), 1u) << c.message;
        EXPECT_TRUE(proc_test::IsSourceLine(messages[0], c.file, c.message)) << messages[0];
    }
}

}  // namespace

// The lock files under "/run/kelosdk/lock": real flock locks between real processes, run in a
// simulated appliance so the fixed lock directory belongs to the test.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "appliance.h"
#include "core/core.h"
#include "proc_test_util.h"

namespace {

using kelosim::Appliance;
using kelosim::ApplianceSpec;
using kelosim::RunResult;

constexpr char kLockDir[] = "/run/kelosdk/lock";

// Holds the directory but no lock files, so tests that start from it also rely on the library
// creating them.
ApplianceSpec WithLockDir() {
    ApplianceSpec layout;
    layout.files.push_back({.path = kLockDir, .directory = true, .mode = 0755});
    return layout;
}

// Runs the probe's lock steps in one process of the appliance.
RunResult Steps(Appliance &appliance, const std::vector<std::string> &steps) {
    // The steps share one process because the lock bookkeeping lives in its memory. A step
    // "lock:pw,gr:6:0" names the locks, the flock operation and the timeout in seconds; operations
    // are 1 for shared and 2 for exclusive, plus 4 for non-blocking, so 6 is exclusive
    // non-blocking.
    std::vector<std::string> argv = {CORE_PROBE_BIN, "lock"};
    argv.insert(argv.end(), steps.begin(), steps.end());
    RunResult r = appliance.Run(argv);
    EXPECT_EQ(r.ExitCode(), 0) << r.err;  // also catches a sanitizer's report
    return r;
}

// Ends the last line with a line break too, as the probe's output does.
std::string Expected(const std::vector<std::string> &lines) {
    std::string text;
    for (const auto &line : lines) {
        text += line + "\n";
    }
    return text;
}

struct stat LockFileStat(const Appliance &appliance, const std::string &name) {
    struct stat st {};
    if (stat(appliance.HostPath(std::string(kLockDir) + "/" + name).c_str(), &st) != 0) {
        // Mode 0 is no file type, so a missing file fails the S_ISREG check of the caller.
        st.st_mode = 0;
    }
    return st;
}

// In table order: the table test compares entry i with name i, so a new lock needs its name at the
// same position.
const char *const kLockNames[TLIB_FILE_LOCK_COUNT] = {
    "lock_keloinfo",     "lock_pw",          "lock_gr",
    "lock_rc",           "lock_host",        "lock_smb",
    "lock_exports",      "lock_nw",          "lock_apple",
    "lock_snmp",         "lock_win",         "lock_tapebkp",
    "lock_connect",      "lock_usbidmap",    "lock_duseruid",
    "lock_dusergid",     "lock_fstab",       "lock_hotswap",
    "lock_space",        "lock_ttys1",       "lock_srvmgr",
    "lock_kelomount",    "lock_lunbkptask",  "lock_lunbkp_env",
    "lock_pkg",          "lock_ftp_currlog", "lock_sshd_refernce",
    "lock_sftp_currlog",
};

TEST(FileLockTable, EntriesInOrderWithTheirIdsAndAnEndMark) {
    // The bit number of each entry, which doesn't simply rise with the index: entry 0 has bit 11
    // and id 0x800, entry 1 has bit 4 and id 0x10. The shift below starts from 1u because bit 31
    // doesn't fit a signed int.
    const unsigned int bits[TLIB_FILE_LOCK_COUNT] = {11, 4,  5,  7,  8,  6,  9,  10, 12, 13,
                                                     14, 15, 16, 17, 18, 19, 20, 21, 22, 23,
                                                     24, 25, 26, 27, 28, 29, 30, 31};
    const TLIBFileLockEntry *table = TLIBCFileLockTableGet();
    for (int i = 0; i < TLIB_FILE_LOCK_COUNT; ++i) {
        EXPECT_EQ(std::string(table[i].path), std::string(kLockDir) + "/" + kLockNames[i]) << i;
        EXPECT_EQ(table[i].id, 1u << bits[i]) << kLockNames[i];
        EXPECT_EQ(table[i].stream, nullptr) << kLockNames[i];
        EXPECT_EQ(table[i].count, 0) << kLockNames[i];
    }
    // A zero id ends the table, and loops over it, such as the one in the fork test, stop there.
    EXPECT_EQ(table[TLIB_FILE_LOCK_COUNT].id, 0u);
    EXPECT_STREQ(table[TLIB_FILE_LOCK_COUNT].path, "");
}

TEST(FileLockTable, EachThreadHasItsOwnCopy) {
    TLIBFileLockEntry *mine = TLIBCFileLockTableGet();
    mine[1].count = 7;
    TLIBFileLockEntry *other = nullptr;
    int otherCount = -1;
    std::thread([&] {
        // Both values are taken inside the thread. After the join the pointer is only compared,
        // never followed, since the thread's table may be gone by then.
        other = TLIBCFileLockTableGet();
        otherCount = other[1].count;
    }).join();
    // Later tests on this thread see the same table and expect a count of 0.
    mine[1].count = 0;
    EXPECT_NE(other, mine);
    EXPECT_EQ(otherCount, 0);
}

// The child-side fork handler comes with the table from the static library: a child starts
// with nothing held, whatever the forking thread held.
TEST(FileLockTable, AForkedChildStartsWithAnEmptyTable) {
    TLIBFileLockEntry *table = TLIBCFileLockTableGet();
    // Any open stream will do: the test fakes a held lock by filling in entry 4 and takes no real
    // flock.
    FILE *stream = fopen("/dev/null", "re");
    ASSERT_NE(stream, nullptr);
    table[4].stream = stream;
    table[4].count = 3;
    table[4].held = LOCK_EX;
    pid_t pid = fork();
    if (pid == 0) {
        bool reset = true;
        for (const TLIBFileLockEntry *entry = TLIBCFileLockTableGet(); entry->id != 0; ++entry) {
            reset = reset && entry->stream == nullptr && entry->count == 0 && entry->held == 0;
        }
        // The child reports through its exit status, since a failed expectation in it wouldn't
        // reach the parent. _exit skips the exit handlers and the stdio buffers inherited from the
        // parent.
        _exit(reset ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // The entry is cleared before the stream is closed and before the assertion can leave the
    // test, so that no later test finds a closed stream in the table.
    table[4].stream = nullptr;
    table[4].count = 0;
    table[4].held = 0;
    fclose(stream);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child inherited lock bookkeeping";
}

TEST(FileLockCheckDir, CreatesMissingFilesReadOnlyAndKeepsExistingOnes) {
    ApplianceSpec layout = WithLockDir();
    // Content and mode both differ from those of a newly created lock file, which is empty with
    // mode 0444, so any change to the existing file would show.
    layout.files.push_back(
        {.path = std::string(kLockDir) + "/lock_pw", .content = "kept", .mode = 0600});
    Appliance appliance(layout);
    auto r = Steps(appliance, {"checkdir"});
    ASSERT_EQ(r.out, "checkdir 0\n") << r.err;
    for (const char *name : kLockNames) {
        struct stat st = LockFileStat(appliance, name);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
        if (std::string(name) != "lock_pw") {
            EXPECT_EQ(st.st_mode & 07777, 0444u) << name;
            EXPECT_EQ(st.st_size, 0) << name;
        }
    }
    EXPECT_EQ(LockFileStat(appliance, "lock_pw").st_mode & 07777, 0600u);
    EXPECT_EQ(appliance.ReadFileOrEmpty(std::string(kLockDir) + "/lock_pw"), "kept");
}

TEST(FileLockCheckDir, FailsCleanlyWithoutTheDirectoryOrWithAnUncreatableFile) {
    {
        Appliance appliance{ApplianceSpec{}};
        // Without the directory the lock step fails with the same code as checkdir, and attempts=0
        // shows that it never got as far as a flock call.
        auto r = Steps(appliance, {"checkdir", "lock:host:6:0", "state:host"});
        EXPECT_EQ(r.out, Expected({"checkdir -1 0x0900", "lock -1 0x0900 attempts=0",
                                   "host open=0 count=0 held=0"}))
            << r.err;
        EXPECT_FALSE(appliance.Exists(kLockDir));
    }
    {
        ApplianceSpec layout = WithLockDir();
        // A directory in place of lock_gr can't be opened as a lock file. The request below asks
        // for lock_pw alone and still fails, so one unusable lock file blocks requests for other
        // locks too.
        layout.files.push_back({.path = std::string(kLockDir) + "/lock_gr", .directory = true});
        Appliance appliance(layout);
        auto r = Steps(appliance, {"lock:pw:6:0", "state:pw"});
        EXPECT_EQ(r.out, Expected({"lock -1 0x0900 attempts=0", "pw open=0 count=0 held=0"}))
            << r.err;
    }
}

TEST(FileLock, NestedRequestsCountAndTheLastUnlockReleases) {
    Appliance appliance(WithLockDir());
    // The first request makes one flock call; the second only raises the count to 2, with no
    // attempt. The first unlock brings it to 1 and the other process still finds the lock busy;
    // the second closes the file. The held field keeps its 2 after that, so it means something
    // only while count is above 0. Unlocking once more returns 0.
    auto r = Steps(appliance,
                   {"lock:pw:2:0", "lock:pw:2:0", "state:pw", "other:pw:6", "unlock:pw", "state:pw",
                    "other:pw:6", "unlock:pw", "state:pw", "other:pw:6", "unlock:pw"});
    EXPECT_EQ(r.out,
              Expected({"lock 0 attempts=1", "lock 0 attempts=0", "pw open=1 count=2 held=2",
                        "pw other=busy", "unlock 0", "pw open=1 count=1 held=2", "pw other=busy",
                        "unlock 0", "pw open=0 count=0 held=2", "pw other=got", "unlock 0"}))
        << r.err;
}

TEST(FileLock, SeveralLocksInOneRequest) {
    Appliance appliance(WithLockDir());
    // Three locks take three attempts, one for each. Operation 1 is shared, so another process
    // gets a shared lock (5) but no exclusive one (6). Unlocking two of the three leaves lock_gr
    // held.
    auto r = Steps(appliance, {"lock:pw,gr,sftp_currlog:1:0", "state:pw", "state:gr",
                               "state:sftp_currlog", "other:sftp_currlog:5", "other:sftp_currlog:6",
                               "unlock:pw,sftp_currlog", "state:gr", "other:pw:6", "other:gr:6"});
    EXPECT_EQ(r.out, Expected({"lock 0 attempts=3", "pw open=1 count=1 held=1",
                               "gr open=1 count=1 held=1", "sftp_currlog open=1 count=1 held=1",
                               "sftp_currlog other=got", "sftp_currlog other=busy", "unlock 0",
                               "gr open=1 count=1 held=1", "pw other=got", "gr other=busy"}))
        << r.err;
}

// A program outside the library holds lock_host: the request takes lock_pw (earlier in the
// table), fails on lock_host and lets lock_pw go again.
TEST(FileLock, AnotherProgramHoldingOneLockFailsTheWholeRequest) {
    Appliance appliance(WithLockDir());
    auto r = appliance.Run({SIMHOLD_BIN, "flock", std::string(kLockDir) + "/lock_host", "--",
                            CORE_PROBE_BIN, "lock", "lock:pw,host:6:0", "state:pw", "state:host",
                            "other:pw:6", "other:host:5"});
    // One attempt succeeds on lock_pw and one fails on lock_host. The 6 left in held for pw shows
    // that it was taken and released; host was never obtained and stays at 0.
    EXPECT_EQ(r.out, Expected({"lock -1 0x0400 attempts=2", "pw open=0 count=0 held=6",
                               "host open=0 count=0 held=0", "pw other=got", "host other=busy"}))
        << r.err;
}

TEST(FileLock, TimeoutsGiveTwentyAttemptsASecondPlusOne) {
    struct Case {
        const char *name;
        const char *timeout;
        const char *line;
    };
    // The number of attempts is timeout * 20 + 1: 1 for 0, 21 for one second, 41 for two. For -2
    // the formula gives -39, so no attempt is made and the request fails with the same code.
    const Case cases[] = {
        {"zero makes a single attempt", "0", "lock -1 0x0400 attempts=1"},
        {"one second", "1", "lock -1 0x0400 attempts=21"},
        {"two seconds", "2", "lock -1 0x0400 attempts=41"},
        {"a negative value other than -1 makes none", "-2", "lock -1 0x0400 attempts=0"},
    };
    Appliance appliance(WithLockDir());
    for (const auto &c : cases) {
        auto start = std::chrono::steady_clock::now();
        // The other process would keep the lock for 60000 ms, far beyond the timeouts used here,
        // so the request can't succeed by waiting.
        auto r = Steps(appliance, {"hold:host:2:60000", std::string("lock:host:6:") + c.timeout,
                                   "state:host"});
        auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
        EXPECT_EQ(r.out,
                  Expected({"host held by another process", c.line, "host open=0 count=0 held=0"}))
            << c.name << r.err;
        // Leaves ten seconds for starting processes, yet stays well below the holder's minute.
        EXPECT_LT(seconds.count(), atoi(c.timeout) + 10) << c.name;
    }
}

TEST(FileLock, WaitsWithoutLimitOrInsideABlockingOperation) {
    Appliance appliance(WithLockDir());
    // Timeout -1 retries until the holder lets go after 500 ms. For lock_pw the timeout is 0, but
    // operation 2 is blocking, so the wait of up to 300 ms happens inside a single flock call and
    // the count is 1.
    auto r = Steps(appliance, {"hold:host:2:500", "lock:host:6:-1", "state:host", "unlock:host",
                               "hold:pw:2:300", "lock:pw:2:0", "state:pw"});
    auto lines = proc_test::Lines(r.out);
    ASSERT_EQ(lines.size(), 7u) << r.out << r.err;
    auto attempts = proc_test::After(lines[1], "lock 0 attempts=");
    ASSERT_TRUE(attempts) << lines[1];
    // Half a second of 50 ms retries.
    EXPECT_GE(std::stoi(*attempts), 5);
    // The attempt count on this line varies from run to run, so it is checked above and left out
    // of the exact comparison.
    lines.erase(lines.begin() + 1);
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "host held by another process", "host open=1 count=1 held=6", "unlock 0",
                  "pw held by another process", "lock 0 attempts=1", "pw open=1 count=1 held=2"}));
}

// A failed request must leave the thread holding exactly what it held before: a lock held
// already keeps its count and its flock, a lock newly taken in the attempt is let go.
TEST(FileLock, AFailedRequestReleasesOnlyWhatItTook) {
    Appliance appliance(WithLockDir());
    for (const char *timeout : {"0", "1"}) {
        auto r = Steps(appliance, {"lock:pw:2:0", "hold:host:2:60000",
                                   std::string("lock:pw,gr,host:6:") + timeout, "state:pw",
                                   "state:gr", "other:pw:6", "other:gr:6"});
        // lock_pw is held already and needs no attempt, so each round tries lock_gr and lock_host.
        // Timeout 0 gives one round, 2 attempts; one second gives 21 rounds, 42 attempts. If
        // lock_gr were kept between rounds the sum would be 1 + 21 = 22, so it is released and
        // taken again each time.
        std::string attempts = std::string(timeout) == "0" ? "2" : "42";
        EXPECT_EQ(r.out,
                  Expected({"lock 0 attempts=1", "host held by another process",
                            "lock -1 0x0400 attempts=" + attempts, "pw open=1 count=1 held=2",
                            "gr open=0 count=0 held=6", "pw other=busy", "gr other=got"}))
            << "timeout " << timeout << r.err;
    }
}

// A thread holding a shared non-blocking lock is refused an exclusive non-blocking one at once
// rather than waiting out its timeout; any other later request only raises the count and
// leaves the lock shared.
TEST(FileLock, SharedThenExclusiveNonBlockingIsRefusedAtOnce) {
    Appliance appliance(WithLockDir());
    auto start = std::chrono::steady_clock::now();
    // Operation 5 is shared non-blocking. The request with 6 is refused with no attempt; the one
    // with 2 succeeds and raises the count to 2, though held stays 5 and another process can still
    // share the lock. The raised count doesn't change the answer to the second request with 6.
    auto r = Steps(appliance,
                   {"lock:host:5:0", "lock:host:6:5", "state:host", "other:host:5", "lock:host:2:0",
                    "lock:host:6:0", "state:host", "other:host:5", "other:host:6"});
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(r.out, Expected({"lock 0 attempts=1", "lock -1 0x0400 attempts=0",
                               "host open=1 count=1 held=5", "host other=got", "lock 0 attempts=0",
                               "lock -1 0x0400 attempts=0", "host open=1 count=2 held=5",
                               "host other=got", "host other=busy"}))
        << r.err;
    // The refused request had a timeout of 5 seconds, so the limit has to stay below that.
    EXPECT_LT(seconds.count(), 4.5) << "the refusal waited for its timeout";
}

// Locks belong to the parent's open file descriptions: a forked child holds none of them, and
// neither its unlock nor its exit releases them.
TEST(FileLock, AForkedChildNeitherHoldsNorReleasesTheParentsLocks) {
    Appliance appliance(WithLockDir());
    // lock_pw was taken twice and needs two unlocks: the first releases lock_host and lowers
    // lock_pw to 1, the second frees it. Both are probed before that, to show that the four
    // children left them locked.
    auto r = Steps(appliance,
                   {"lock:pw:2:0", "lock:pw:2:0", "lock:host:5:0", "fork:plain", "fork:0",
                    "fork:0x02", "fork:0x04", "state:pw", "state:host", "other:pw:5",
                    "other:host:6", "unlock:pw,host", "unlock:pw", "other:pw:6", "other:host:6"});
    // In the child, unlocking what it doesn't hold returns 0, and its own lock request fails
    // because the parent still has the lock.
    const std::string child = "child open=0 count=0 held=0 unlock=0 lock=-1";
    EXPECT_EQ(r.out, Expected({"lock 0 attempts=1", "lock 0 attempts=0", "lock 0 attempts=1", child,
                               child, child, child, "pw open=1 count=2 held=2",
                               "host open=1 count=1 held=5", "pw other=busy", "host other=busy",
                               "unlock 0", "unlock 0", "pw other=got", "host other=got"}))
        << r.err;
}

}  // namespace

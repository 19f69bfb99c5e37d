// The rules by which the crash states are built, each on a trace of a few calls: what a power
// cut may keep of unsynced data and names, and what a sync makes sure of.
#include "crash_states.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using crashstates::Tree;

// The trace's "fs" lines with their bytes inline: "write PATH OFFSET BYTES" is turned into
// the recorder's form, the bytes into the data file.
std::vector<crashstates::Op> Trace(const std::vector<std::string> &calls) {
    // Every write's bytes go one after another into data, and its trace line says how many there
    // are and where they begin. "write /d/f 0 abc" followed by "write /e/g 0 xy" gives "fs write
    // /d/f 0 3 0" and "fs write /e/g 0 2 3", with data "abcxy".
    std::string trace, data;
    for (const auto &call : calls) {
        if (call.rfind("write ", 0) == 0) {
            // The search starts behind "write ", so a is the blank after the path and b the one
            // after the offset. A path here must hold no blank, while the bytes may, as they run
            // to the end of the call.
            std::size_t a = call.find(' ', 6);
            std::size_t b = call.find(' ', a + 1);
            std::string bytes = call.substr(b + 1);
            trace += "fs " + call.substr(0, b) + " " + std::to_string(bytes.size()) + " " +
                     std::to_string(data.size()) + "\n";
            // Appended only after the trace line has taken data.size(), which would otherwise
            // point behind these bytes instead of at their start.
            data += bytes;
        } else if (call.rfind("mount ", 0) == 0 || call.rfind("point ", 0) == 0) {
            // These two kinds of line stand in the trace without the "fs" prefix.
            trace += call + "\n";
        } else {
            trace += "fs " + call + "\n";
        }
    }
    return crashstates::ReadTrace(trace, data);
}

// The states after the last call, each shown as "path=content" joined by blanks.
std::set<std::string> StatesAtEnd(const Tree &initial, const std::vector<std::string> &calls,
                                  crashstates::Options options = {}) {
    std::vector<crashstates::Tree> last;
    // Each callback overwrites last, so the states of the moment reported last are what remains.
    crashstates::Build(
        initial, Trace(calls), options,
        [&](const crashstates::Op &, const crashstates::Moment &m) { last = m.states; });
    // A set, so neither the order in which states are built nor two that read alike matter to the
    // comparison.
    std::set<std::string> shown;
    for (const auto &state : last) {
        std::string s;
        for (const auto &[path, content] : state) {
            // A directory shows as a path with a closing slash and no content ("/v/b/="), an empty
            // file as "/d/f=".
            s += (s.empty() ? "" : " ") + path + "=" + content;
        }
        shown.insert(s);
    }
    return shown;
}

TEST(CrashStateRules, WhatAPowerCutMayKeep) {
    const Tree old = {{"/d/f", "old"}};
    // Several cases repeat the calls of an earlier one with a further sync, so the difference
    // between their state sets is what that sync guarantees.
    const struct {
        const char *name;
        std::vector<std::string> calls;
        bool vfat;  // "/d" as vfat: renames not atomic
        // The complete set, with paths in sorted order. A torn write appears as the first half of
        // its bytes, rounded down: "new" leaves "n", "abcd" leaves "ab".
        std::set<std::string> states;
    } cases[] = {
        {"a rename may reach the disk before the renamed file's data",
         {"create /d/.f.new", "write /d/.f.new 0 new", "rename /d/.f.new /d/f"},
         false,
         {"/d/f=old", "/d/.f.new= /d/f=old", "/d/.f.new=n /d/f=old", "/d/.f.new=new /d/f=old",
          "/d/f=", "/d/f=n", "/d/f=new"}},
        {"data synced before the rename: the name holds the old file or the whole new one",
         {"create /d/.f.new", "write /d/.f.new 0 new", "fsync /d/.f.new", "rename /d/.f.new /d/f"},
         false,
         {"/d/f=old", "/d/.f.new=new /d/f=old", "/d/f=new"}},
        {"the directory synced too: only the new file",
         {"create /d/.f.new", "write /d/.f.new 0 new", "fsync /d/.f.new", "rename /d/.f.new /d/f",
          "fsync /d"},
         false,
         {"/d/f=new"}},
        {"on vfat a rename over a name is not atomic: the name may be gone, or both there",
         {"create /d/.f.new", "write /d/.f.new 0 new", "fsync /d/.f.new", "fsync /d",
          "rename /d/.f.new /d/f"},
         true,
         {"/d/.f.new=new /d/f=old", "/d/.f.new=new", "/d/.f.new=new /d/f=new", "/d/f=new",
          "/e/g=e"}},
        {"on vfat the directory's sync after a rename may keep the name lost",
         {"create /d/.f.new", "write /d/.f.new 0 new", "fsync /d/.f.new", "fsync /d",
          "rename /d/.f.new /d/f", "fsync /d"},
         true,
         {"/d/f=new", "/e/g=e"}},
        {"on vfat the renamed file's sync keeps its name on it, the source name perhaps too",
         {"create /d/.f.new", "write /d/.f.new 0 new", "fsync /d/.f.new", "fsync /d",
          "rename /d/.f.new /d/f", "fsync /d/f"},
         true,
         {"/d/.f.new=new /d/f=new", "/d/f=new"}},
        {"on vfat the renamed file and its directory synced: only the new file",
         {"create /d/.f.new", "write /d/.f.new 0 new", "fsync /d/.f.new", "fsync /d",
          "rename /d/.f.new /d/f", "fsync /d/f", "fsync /d"},
         true,
         {"/d/f=new"}},
        {"on vfat a sync of the disk after a rename: only the new file",
         {"create /d/.f.new", "write /d/.f.new 0 new", "fsync /d/.f.new", "fsync /d",
          "rename /d/.f.new /d/f", "syncfs /d"},
         true,
         {"/d/f=new"}},
        {"on vfat a rename to a new name is an entry of no clusters until the file's sync",
         {"create /d/.g.new", "write /d/.g.new 0 new", "fsync /d/.g.new", "fsync /d",
          "rename /d/.g.new /d/g", "fsync /d"},
         true,
         {"/d/f=old /d/g=", "/d/f=old /d/g=new"}},
        {"a write in place may be torn, and lost in any later part",
         {"truncate /d/f 0", "write /d/f 0 abcd"},
         false,
         {"/d/f=old", "/d/f=", "/d/f=ab", "/d/f=abcd"}},
        {"a sync of one disk keeps everything on it, and nothing on another",
         {"write /d/f 0 abc", "write /e/g 0 xy", "syncfs /d"},
         false,
         {"/d/f=abc /e/g=e", "/d/f=abc /e/g=x", "/d/f=abc /e/g=xy"}},
        {"a directory's sync keeps its entries, not its own name in its parent",
         {"mkdir /v/b", "create /v/b/x", "write /v/b/x 0 kept", "fsync /v/b/x", "fsync /v/b"},
         false,
         {"/d/f=old /e/g=e", "/d/f=old /e/g=e /v/b/= /v/b/x=kept"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Tree initial = old;
        initial["/e/g"] = "e";
        crashstates::Options options;
        if (c.vfat) {
            // Only "/d" becomes vfat; "/e" keeps the default rules.
            options.vfatRoots.insert("/d");
        }
        std::set<std::string> expected;
        // Appending works because "/e/g" sorts behind all of "/d". A case writes it out itself
        // where a "/v" path must follow it, or where nothing is left in "/d": an empty state would
        // get a leading blank.
        for (const auto &state : c.states) {
            // Every state holds the other disk's file as it was, unless the case says.
            expected.insert(state.find("/e/g") != std::string::npos ? state : state + " /e/g=e");
        }
        // Equality checks both directions: a state too many fails as well as a missing one.
        EXPECT_EQ(StatesAtEnd(initial, c.calls, options), expected);
    }
}

TEST(CrashStateRules, APartitionIsNamedByItsDeviceAndACallByTheKillPointAfterIt) {
    std::vector<crashstates::Op> ops =
        Trace({"mount /dev/boot2 /tmp/m ext2 0", "create /tmp/m/a", "write /tmp/m/a 0 x",
               "point write /tmp/m/a", "rename /tmp/m/a /tmp/m/b", "point rename /tmp/m/b"});
    // The mount and point lines make no calls of their own. This must stop the test on failure,
    // since the lines below index ops.
    ASSERT_EQ(ops.size(), 3u);
    EXPECT_EQ(ops[0].path, "/dev/boot2/a");
    EXPECT_EQ(ops[2].to, "/dev/boot2/b");
    // Create and write both precede the first point, so they share its name. The rename's point is
    // the second in the trace yet ends in 1, so the number does not count points of all kinds
    // together.
    EXPECT_EQ(ops[0].killPoint, "write:1");
    EXPECT_EQ(ops[1].killPoint, "write:1");
    EXPECT_EQ(ops[2].killPoint, "rename:1");
}

TEST(CrashStateRules, AMalformedTraceIsRefused) {
    // In turn: a write without its length and data position, a rename without a target, a call
    // that is not accepted, and a write claiming 10 bytes where the data holds 5.
    for (const char *trace :
         {"fs write /a 0\n", "fs rename /a\n", "fs chmod /a\n", "fs write /a 0 10 0\n"}) {
        EXPECT_THROW(crashstates::ReadTrace(trace, "short"), std::runtime_error) << trace;
    }
}

TEST(CrashStateRules, TooManyChoicesAreSampledOneAtATime) {
    std::vector<std::string> calls;
    Tree initial;
    for (int i = 0; i < 12; ++i) {
        std::string f = "/d/f" + std::to_string(i);
        initial[f] = "o";
        // Two bytes over a one-byte file keep the three outcomes distinct: "o" when lost, "n" when
        // torn, "nn" when whole.
        calls.push_back("write " + f + " 0 nn");
    }
    std::size_t states = 0;
    crashstates::Options options;
    // Far below the 531441 combinations of twelve files, so the full product cannot be built.
    options.limit = 100;
    crashstates::Build(
        initial, Trace(calls), options,
        [&](const crashstates::Op &, const crashstates::Moment &m) { states = m.states.size(); });
    // 3^12 in full; sampled: each file's three choices against all others lost or all kept.
    EXPECT_GT(states, 12u);
    // At most 74: all lost, all kept, and 12 files times 3 choices times 2 backgrounds. It is an
    // upper bound because some coincide, such as one file lost while all others are lost.
    EXPECT_LE(states, 2u + 12 * 3 * 2);
}

}  // namespace

// The upgrade gate's decisions, free of side effects. What the gate writes (message file,
// update log, syslog) is shown in the simulated appliance (version_gate_appliance_test.cpp).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "updater/base/version.h"

namespace {

// Exercises the side-effect-free decisions behind the upgrade gate on version records built in
// memory, so no files or logs are involved. The helper turns a combined version such as 602 into
// major 6 and minor 2 and adds a build; every field it does not set stays zero or empty. Those
// records feed the too-old advice and the update-log line, while the build-order rule and the
// version arithmetic take plain integers.
SystemVersionInfo System(int version, int build) {
    SystemVersionInfo s{};
    s.major = version / 100;
    s.minor = version % 100;
    s.version = version;
    s.build = build;
    return s;
}

// Rows sit on both sides of each limit. The version alone separates 200 from 201, 402 from 403 and
// 499 from 500, and from 5.0 on the build decides, at 5564/5565 and 7320/7321. Build 7321 passes
// even with version 200, so the build outranks the version.
TEST(UpgradeGate, TooOldTableBoundaries) {
    struct Case {
        const char *name;
        int version;
        int build;
        int networkInstall;
        const char *advice;  // null: passes the gate
    };
    const Case cases[] = {
        {"2.0 is the last of the oldest group", 200, 1000, 0, "Please upgrade to OVX 2.1 first."},
        {"2.1 needs 4.3", 201, 1000, 0, "Please upgrade to OVX 4.3 first."},
        {"4.2 needs 4.3", 402, 7320, 0, "Please upgrade to OVX 4.3 first."},
        {"4.3 needs 5.0", 403, 1000, 0, "Please upgrade to OVX 5.0 first."},
        {"4.99 needs 5.0", 499, 7320, 0, "Please upgrade to OVX 5.0 first."},
        {"5.0 up to build 5564", 500, 5564, 0, "Please upgrade to OVX 5.2-5565 first."},
        {"5.1 build 5500", 501, 5500, 0, "Please upgrade to OVX 5.2-5565 first."},
        {"5.0 from build 5565", 500, 5565, 0, "Please upgrade to OVX 6.0-7321 first."},
        {"6.2 build 7320", 602, 7320, 0, "Please upgrade to OVX 6.0-7321 first."},
        {"build 7321 passes", 602, 7321, 0, nullptr},
        {"build 7321 passes whatever the version", 200, 7321, 0, nullptr},
        {"a network install skips the gate", 200, 100, 1, nullptr},
        {"any nonzero network flag skips it", 602, 7320, 2, nullptr},
    };
    for (const Case &c : cases) {
        const char *advice = UPDTTooOldAdvice(System(c.version, c.build), c.networkInstall);
        // Null is itself the answer "passes", so the pointer is checked; otherwise the text is
        // compared, not the address.
        if (c.advice == nullptr) {
            EXPECT_EQ(advice, nullptr) << c.name;
        } else {
            EXPECT_STREQ(advice, c.advice) << c.name;
        }
    }
}

TEST(UpgradeGate, BuildOrder) {
    struct Case {
        const char *name;
        int systemBuild;
        int patchBuild;
        int networkInstall;
        int allowEqual;
        bool allowed;
    };
    // An equal build needs one of the two flags, but an older build is refused even with both set,
    // as the last row shows.
    const Case cases[] = {
        {"newer build", 25556, 25557, 0, 0, true},
        {"same build in place", 25556, 25556, 0, 0, false},
        {"same build in a network install", 25556, 25556, 1, 0, true},
        {"same build when allowed", 25556, 25556, 0, 1, true},
        {"downgrade in place", 25556, 25555, 0, 0, false},
        {"downgrade in a network install", 25556, 25555, 1, 1, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(
            UPDTBuildOrderAllowed(c.systemBuild, c.patchBuild, c.networkInstall, c.allowEqual),
            c.allowed)
            << c.name;
    }
}

TEST(UpgradeGate, CombinedVersionTakesTheMinorRemainder) {
    EXPECT_EQ(UPDTCombinedVersion(6, 2), 602);
    // 6 * 100 + 123 % 100 = 623, so a three-digit minor cannot spill into the major part.
    EXPECT_EQ(UPDTCombinedVersion(6, 123), 623);
    EXPECT_EQ(UPDTCombinedVersion(2, 0), 200);
    EXPECT_EQ(UPDTCombinedVersion(0, 99), 99);
}

TEST(UpgradeGate, UpdateLogTextNamesBothVersions) {
    SystemVersionInfo system = System(602, 25556);
    system.buildPhase = 3;
    PatchVersionInfo patch{};
    patch.build = 41890;
    std::strcpy(patch.productVersion, "7.0.1");
    char line[1024];

    std::strcpy(system.productVersion, "6.2.3");
    UPDTFormatUpgradeLine(system, patch, line, sizeof line);
    EXPECT_STREQ(line, "Upgrade from version 6.2.3.25556 to version 7.0.1.41890");

    // An empty product version makes the formatter join 6, 2 and phase 3 itself, which gives the
    // same text as before.
    system.productVersion[0] = '\0';
    UPDTFormatUpgradeLine(system, patch, line, sizeof line);
    EXPECT_STREQ(line, "Upgrade from version 6.2.3.25556 to version 7.0.1.41890")
        << "major, minor, phase and build joined by dots";

    // The combined version stays 602 here, so 6.123 can only come from the minor field.
    system.minor = 123;  // the raw minor, not its remainder
    system.buildPhase = 0;
    UPDTFormatUpgradeLine(system, patch, line, sizeof line);
    EXPECT_STREQ(line, "Upgrade from version 6.123.0.25556 to version 7.0.1.41890");

    // Sixteen bytes hold 15 characters and the terminator, so the line is cut after "Upgrade from
    // ve" and still ends properly.
    char small[16];
    UPDTFormatUpgradeLine(system, patch, small, sizeof small);
    EXPECT_STREQ(small, "Upgrade from ve");
}

}  // namespace

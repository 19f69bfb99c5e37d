/*
 * Runs TLIBCFileLineMatch over a table of lines, patterns and flags, then over bad arguments. A
 * refusal returns 0 just as a mismatch does, so only the error code tells them apart.
 */
#include <gtest/gtest.h>

#include "core/core.h"

namespace {

TEST(LineMatch, PrefixSuffixAnywhereAndIgnoringCase) {
    struct Case {
        const char *name;
        const char *line;
        const char *pattern;
        int flags;
        int result;
    };
    // The suffix rows show that a single line break at the end is ignored, while a blank there
    // counts. With both flags set only the prefix decides: "zImage x" doesn't end in the pattern
    // and still matches. "Straße" matches "STRASSE" because case folding turns ß into ss, so the
    // two sides may differ in length.
    const Case cases[] = {
        {"anywhere", "abc zImage def\n", "zImage", 0, 1},
        {"anywhere, absent", "abc\n", "zImage", 0, 0},
        {"empty pattern matches", "abc\n", "", 0, 1},
        {"prefix", "zImage 123\n", "zImage", TLIB_KV_MATCH_PREFIX, 1},
        {"prefix, elsewhere", "a zImage\n", "zImage", TLIB_KV_MATCH_PREFIX, 0},
        {"suffix before the line break", "1 zImage\n", "zImage", TLIB_KV_MATCH_SUFFIX, 1},
        {"suffix without a line break", "1 zImage", "zImage", TLIB_KV_MATCH_SUFFIX, 1},
        {"suffix before the last of two line breaks", "a\nzImage\n", "zImage", TLIB_KV_MATCH_SUFFIX,
         1},
        {"suffix, blank after", "1 zImage \n", "zImage", TLIB_KV_MATCH_SUFFIX, 0},
        {"suffix, line shorter than the pattern", "Image\n", "zImage", TLIB_KV_MATCH_SUFFIX, 0},
        {"prefix wins over suffix", "zImage x\n", "zImage",
         TLIB_KV_MATCH_PREFIX | TLIB_KV_MATCH_SUFFIX, 1},
        {"case counts by default", "ZIMAGE\n", "zImage", 0, 0},
        {"ignoring case", "a ZIMAGE\n", "zimage", TLIB_KV_MATCH_IGNORE_CASE, 1},
        {"ignoring case for all of Unicode", "Straße 1\n", "STRASSE",
         TLIB_KV_MATCH_IGNORE_CASE | TLIB_KV_MATCH_PREFIX, 1},
        {"ignoring case, suffix", "1 zimage\n", "ZImage",
         TLIB_KV_MATCH_IGNORE_CASE | TLIB_KV_MATCH_SUFFIX, 1},
        {"comment lines never match", "#zImage\n", "zImage", 0, 0},
        {"semicolon comments either", ";zImage\n", "", 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(TLIBCFileLineMatch(c.line, c.pattern, c.flags), c.result) << c.name;
    }
}

TEST(LineMatch, RefusesBadArguments) {
    for (int i = 0; i < 3; ++i) {
        // Clears the code left by the previous round, which would otherwise satisfy the check
        // below. Round 0 spoils the line, round 1 the pattern, round 2 the flags.
        TLIBCErrSet(0, "", 0);
        const char *line = i == 0 ? nullptr : "a";
        const char *pattern = i == 1 ? nullptr : "a";
        int flags = i == 2 ? -1 : 0;
        EXPECT_EQ(TLIBCFileLineMatch(line, pattern, flags), 0) << i;
        EXPECT_EQ(TLIBCErrGet(), ERR_BAD_PARAMETERS) << i;
    }
}

}  // namespace

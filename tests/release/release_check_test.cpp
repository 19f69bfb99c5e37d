// The release check on a release the updater takes and on that release broken one way at a
// time: each breakage is named, with its file and reason, and nothing else is.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "release_check.h"
#include "release_test_util.h"

namespace fs = std::filesystem;
using namespace release_test;

namespace {

// The cases below search for these exact texts, quotes and line ends included, so a value changed
// here must change there too. Only the plain extractsize holds 64, which keeps its search from
// matching one of the longer keys that end the same way.
const char kVersion[] =
    "unique=\"kelo_x86_ovx1000\"\nproductversion=\"7.0.1\"\nmajorversion=\"7\"\n"
    "minorversion=\"0\"\nbuildphase=\"1\"\nbuildnumber=\"42218\"\nextractsize=\"64\"\n"
    "packageextractsize=\"0\"\nindexdbextractsize=\"0\"\nkelohdpackimgextractsize=\"0\"\n";

// A release the updater takes, in a directory of its own that goes with it.
class Release {
  public:
    // gtest's ASSERT macros cannot be used in a constructor, so a failed step here is recorded and
    // the construction goes on.
    Release() {
        char dir[] = "/tmp/release-check-XXXXXX";
        EXPECT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        Write(dir_ / "zImage", "kernel image of the new release");
        Write(dir_ / "rd.gz", "ramdisk of the new release");
        Write(dir_ / "grub_cksum.kelo", "grub checksum list");
        Write(dir_ / "vender", "vendor data");
        Write(dir_ / "updater", "the program");
        Write(dir_ / "VERSION", kVersion);
        // Both texts are formats of one %s. The second also holds %%, a literal percent sign,
        // which must not count as another conversion.
        Write(dir_ / "texts/enu/strings",
              "not_enough_version=\"Install %s first.\"\n"
              "not_supported_pkg_for_kha=\"Remove %s; 100%% sure.\"\n");
        // 40 KB of text: extracts to 40 KB, within the 64 declared.
        std::string system;
        for (int i = 0; system.size() < 40 * 1024; ++i) {
            system += "line " + std::to_string(i) + "\n";
        }
        // The loop ends at or just past 40960 bytes, and the cut brings the text to exactly 40 KB,
        // the size the extract size case expects to read.
        system.resize(40 * 1024);
        Write(dir_ / "system", system);
        // The archive is plain xz data, whatever its name suggests.
        EXPECT_EQ(Shell("xz -1 -c '" + (dir_ / "system").string() + "' > '" +
                        (dir_ / "hda1.tgz").string() + "'"),
                  0);
        fs::remove(dir_ / "system");
        // Comes last because the list holds sums of the files as they are at this moment.
        List();
    }
    ~Release() { fs::remove_all(dir_); }
    // A copy would share the directory, and the first of the two to go would delete it under the
    // other.
    Release(const Release &) = delete;
    Release &operator=(const Release &) = delete;

    // The list as a release build writes it: a line for each patch file, the vendor file's
    // under both its names.
    void List() {
        fs::copy_file(dir_ / "vender", dir_ / "vendor", fs::copy_options::overwrite_existing);
        EXPECT_EQ(Shell(std::string(KELOCKSUM_BIN) + " '" + dir_.string() +
                        "' zImage rd.gz grub_cksum.kelo vendor vender hda1.tgz updater VERSION"),
                  0);
        fs::remove(dir_ / "vendor");
    }
    // Replaces the first occurrence of from in the file.
    void Edit(const std::string &name, const std::string &from, const std::string &to) {
        // The list is left as it was, so after editing a listed file a case calls List, unless the
        // outdated sum is the breakage it wants.
        std::string text = Slurp(dir_ / name);
        std::size_t at = text.find(from);
        // This returns from Edit alone: the case goes on with the file unedited.
        ASSERT_NE(at, std::string::npos) << from;
        Write(dir_ / name, text.replace(at, from.size(), to));
    }
    // Drops the list's line for name.
    void Unlist(const std::string &name) {
        std::string text = Slurp(dir_ / "checksum.kelo");
        std::string kept;
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            std::string line = text.substr(start, end - start + 1);
            // The name is matched with a space on both sides, as a field in the middle of the
            // line, so "vendor" does not take the line of "vender" with it. Lines are expected to
            // end in a newline, the last one too.
            if (line.find(" " + name + " ") == std::string::npos) {
                kept += line;
            }
            start = end + 1;
        }
        Write(dir_ / "checksum.kelo", kept);
    }
    const fs::path &Dir() const { return dir_; }

  private:
    fs::path dir_;
};

}  // namespace

TEST(ReleaseCheck, AReleaseTheUpdaterTakesHasNoFinding) {
    Release release;
    EXPECT_EQ(Joined(release::CheckRelease(release.Dir())), "");
    EXPECT_EQ(Shell(std::string(KELORELEASE_BIN) + " check '" + release.Dir().string() + "'"), 0);
}

// A case passes only with exactly one finding, so a breakage must not cause a second one. That is
// why some cases also mend the list after their change.
TEST(ReleaseCheck, EachBreakageIsNamedWithItsFileAndReason) {
    const struct {
        const char *name;
        std::function<void(Release &)> breakIt;
        const char *finding;
    } cases[] = {
        {"a required image missing",
         [](Release &r) {
             fs::remove(r.Dir() / "rd.gz");
             // With the line left in, the list would also name a file that is not there, a second
             // finding.
             r.Unlist("rd.gz");
         },
         "rd.gz: missing: the updater stops without it"},
        {"a list line without its file", [](Release &r) { fs::remove(r.Dir() / "updater"); },
         "checksum.kelo:7: updater: listed, but no such file"},
        {"a file the list misses",
         [](Release &r) { Write(r.Dir() / "KeloBootLoader.efi", "boot loader"); },
         "KeloBootLoader.efi: no line in checksum.kelo"},
        {"a file changed after the list was made",
         [](Release &r) { r.Edit("zImage", "kernel", "KERNEL"); },
         "checksum.kelo:1: zImage: checksum"},
        {"a sampled sum that does not match",
         [](Release &r) {
             std::string list = Slurp(r.Dir() / "checksum.kelo");
             std::size_t end = list.find('\n');
             std::size_t last = list.rfind(' ', end);
             // The sampled sum is the last field of the first line. For a line ending in " 77" the
             // text from the last space to the line end is " 77", atol reads 77, and " 78" is
             // written in its place.
             long sum = std::atol(list.c_str() + last + 1);
             r.Edit("checksum.kelo", list.substr(last, end - last), " " + std::to_string(sum + 1));
         },
         "checksum.kelo:1: zImage: sampled sum"},
        {"a list line of four fields",
         [](Release &r) {
             Write(r.Dir() / "checksum.kelo", Slurp(r.Dir() / "checksum.kelo") + "1 2 extra 3\n");
         },
         "checksum.kelo:9: not five fields"},
        {"a list line naming a file outside the release",
         [](Release &r) {
             // Five fields, so the line passes the field count and gets as far as the check of its
             // name.
             Write(r.Dir() / "checksum.kelo", Slurp(r.Dir() / "checksum.kelo") + "1 2 ../x 3 4\n");
         },
         "checksum.kelo:9: ../x: not a name inside the release"},
        {"a VERSION key missing",
         [](Release &r) {
             r.Edit("VERSION", "buildnumber=\"42218\"\n", "");
             // VERSION is itself in the list, so without new sums the edit would also show up as a
             // checksum finding.
             r.List();
         },
         "VERSION: buildnumber: missing or empty"},
        {"a VERSION key empty",
         [](Release &r) {
             r.Edit("VERSION", "unique=\"kelo_x86_ovx1000\"", "unique=\"\"");
             r.List();
         },
         "VERSION: unique: missing or empty"},
        {"a VERSION value not a number",
         [](Release &r) {
             // The value starts with a digit, so a parser that stops at the first odd character
             // would read it as 0.
             r.Edit("VERSION", "minorversion=\"0\"", "minorversion=\"0b\"");
             r.List();
         },
         "VERSION: minorversion: \"0b\" is not a number"},
        {"an extract size smaller than the archive needs",
         [](Release &r) {
             // One KB below what the archive holds, the closest value that must fail.
             r.Edit("VERSION", "extractsize=\"64\"", "extractsize=\"39\"");
             r.List();
         },
         "VERSION: extractsize: 39 KB, hda1.tgz extracts to 40 KB"},
        {"a format text the prechecks would not expand",
         [](Release &r) {
             // The strings file has no line in the list, so no new sums are needed.
             r.Edit("texts/enu/strings", "Install %s first.", "Install %s (%d) first.");
         },
         "texts/enu/strings: not_enough_version: not a format of one %s"},
        {"a language without its strings file",
         [](Release &r) { fs::create_directories(r.Dir() / "texts/ger"); },
         "texts/ger/strings: missing"},
        {"the vendor file under one name only", [](Release &r) { r.Unlist("vendor"); },
         "vender: no line for the name \"vendor\" in checksum.kelo"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Release release;
        c.breakIt(release);
        std::vector<std::string> findings = release::CheckRelease(release.Dir());
        // Ends the whole test at the first case with another count, since findings[0] is read
        // next.
        ASSERT_EQ(findings.size(), 1u) << Joined(findings);
        // The finding has to start with the expected text; what follows it, such as the sums, is
        // free.
        EXPECT_EQ(findings[0].rfind(c.finding, 0), 0u) << findings[0];
        // The command says it too, and fails.
        EXPECT_EQ(Shell(std::string(KELORELEASE_BIN) + " check '" + release.Dir().string() +
                        "' > /dev/null"),
                  1);
    }
}

// The statuses differ by outcome: 0 for help, 2 for a call without arguments, 1 for a check that
// fails, here on a directory that does not exist.
TEST(ReleaseCheck, TheCommandExplainsItself) {
    EXPECT_EQ(Shell(std::string(KELORELEASE_BIN) + " --help > /dev/null"), 0);
    EXPECT_EQ(Shell(std::string(KELOCKSUM_BIN) + " --help > /dev/null"), 0);
    EXPECT_EQ(Shell(std::string(KELORELEASE_BIN) + " 2> /dev/null"), 2);
    EXPECT_EQ(Shell(std::string(KELORELEASE_BIN) + " check /nonexistent/release > /dev/null"), 1);
}

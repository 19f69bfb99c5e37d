// The release builder: a release the release check and the updater's rules take, the same
// bytes for the same inputs, and each refusal named, with nothing left behind.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "release_build.h"
#include "release_check.h"
#include "release_test_util.h"

namespace fs = std::filesystem;
using namespace release_test;

namespace {

// Builds releases from a small input tree and checks both outcomes: the untouched tree gives a
// release that CheckRelease has nothing to say about, and a tree with one change gives a named
// refusal. An Inputs object writes the tree, with this description in it, into a temporary
// directory and deletes it at the end. The refusal cases edit this text by searching for exact
// pieces of it, so a changed line here may need the same change there. Releases are written beside
// the inputs, where Beside can see what a build left.
const char kDescription[] =
    "# the release of the tests\n"
    "unique=\"kelo_x86_ovx1000\"\nproductversion=\"7.0.1\"\nmajorversion=\"7\"\n"
    "minorversion=\"0\"\nbuildphase=\"1\"\nbuildnumber=\"42218\"\n"
    "zImage=\"images/zImage\"\nrd.gz=\"images/rd.gz\"\ngrub_cksum.kelo=\"images/grub_cksum.kelo\"\n"
    "vender=\"images/vender\"\nupdater=\"bin/updater\"\nsystem=\"root\"\n"
    "packages=\"packages\"\ntexts=\"texts\"\nmarkers=\"noflashupdate\"\n"
    "installed=\"6.2-25556 7.0-42000\"\n";

// The inputs of a release in a directory of their own, and a place for the output.
class Inputs {
  public:
    // The paths in the description are relative to the directory that holds it. A failed check
    // here cannot be an ASSERT, since that returns from the function and a constructor does not
    // allow it.
    Inputs() {
        char dir[] = "/tmp/release-build-XXXXXX";
        EXPECT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        Write(dir_ / "in/release.conf", kDescription);
        Write(dir_ / "in/images/zImage", "kernel image of the new release");
        Write(dir_ / "in/images/rd.gz", "ramdisk of the new release");
        Write(dir_ / "in/images/grub_cksum.kelo", "grub checksum list");
        Write(dir_ / "in/images/vender", "vendor data");
        Write(dir_ / "in/bin/updater", "the program");
        Write(dir_ / "in/root/etc/VERSION", "buildnumber=\"42218\"\n");
        // Large enough that the unpacked archive must exceed 5000 bytes, which the size check of
        // the first test relies on.
        Write(dir_ / "in/root/usr/bin/tool", std::string(5000, 't'));
        // Both links must be accepted: this one stays inside root when followed from etc, and the
        // next is absolute. The directory etc exists by now only because VERSION was written into
        // it.
        fs::create_symlink("../usr/bin/tool", dir_ / "in/root/etc/tool");
        fs::create_symlink("/usr/bin/tool", dir_ / "in/root/bin-tool");
        Write(dir_ / "in/packages/a.spk", "package a");
        Write(dir_ / "in/texts/enu/strings", "not_enough_version=\"Install %s first.\"\n");
    }
    ~Inputs() { fs::remove_all(dir_); }
    // A copy would delete the same directory a second time, or while the other object still uses
    // it.
    Inputs(const Inputs &) = delete;
    Inputs &operator=(const Inputs &) = delete;

    fs::path In(const std::string &name) const { return dir_ / "in" / name; }
    fs::path Description() const { return In("release.conf"); }
    fs::path Out() const { return dir_ / "release"; }
    // Replaces the first match only. A text that is not found fails the test but returns only from
    // Edit, so the caller goes on with an unchanged description.
    void Edit(const std::string &from, const std::string &to) {
        std::string text = Slurp(Description());
        std::size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        Write(Description(), text.replace(at, from.size(), to));
    }
    // What is beside the output: nothing but the inputs once a build is refused.
    std::vector<std::string> Beside() const {
        std::vector<std::string> names;
        // Looks one level deep and at names only, so a changed file inside the inputs or the
        // output would not show.
        for (const auto &entry : fs::directory_iterator(dir_)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

  private:
    fs::path dir_;
};

}  // namespace

TEST(ReleaseBuild, ARootTreeBecomesAReleaseTheCheckTakesAndTheSameBytesAgain) {
    Inputs inputs;
    std::vector<std::string> refusals;
    ASSERT_TRUE(release::BuildRelease(inputs.Description(), inputs.Out(), &refusals))
        << Joined(refusals);
    const fs::path out = inputs.Out();
    // An empty string means that the check returned no complaints.
    EXPECT_EQ(Joined(release::CheckRelease(out)), "");
    EXPECT_EQ(Slurp(out / "zImage"), "kernel image of the new release");
    EXPECT_TRUE(fs::exists(out / "noflashupdate"));
    EXPECT_EQ(Slurp(out / "packages/a.spk"), "package a");
    EXPECT_EQ((fs::status(out / "updater").permissions() & fs::perms::owner_exec),
              fs::perms::owner_exec);
    // The extract size is the archive's own, never guessed: what xz gives back, in KB.
    long long bytes = release::XzUncompressedSize(out / "hda1.tgz");
    ASSERT_GT(bytes, 5000);
    // Rounds up to whole KB: 10240 bytes give 10 and 10241 give 11, so the declared size is never
    // below what the archive needs.
    EXPECT_NE(Slurp(out / "VERSION")
                  .find("extractsize=\"" + std::to_string((bytes + 1023) / 1024) + "\"\n"),
              std::string::npos)
        << Slurp(out / "VERSION");
    // The only package has 9 bytes, which round up to 1 KB.
    EXPECT_NE(Slurp(out / "VERSION").find("packageextractsize=\"1\"\n"), std::string::npos);
    // The tree went in whole, links as links, names in order, owners and times fixed.
    int status = std::system(("tar -tvJf '" + (out / "hda1.tgz").string() + "' > '" +
                              (out.parent_path() / "listing").string() + "'")
                                 .c_str());
    // The archive is read as xz, whatever its tgz name suggests. The listing lies outside the
    // release, in the directory that Inputs deletes.
    ASSERT_EQ(status, 0);
    std::string listing = Slurp(out.parent_path() / "listing");
    EXPECT_NE(listing.find("./etc/tool -> ../usr/bin/tool"), std::string::npos) << listing;
    EXPECT_NE(listing.find("0/0"), std::string::npos) << listing;
    EXPECT_NE(listing.find("1970-01-01"), std::string::npos) << listing;
    // Built again from the same inputs: the same archive and the same list but for the sample
    // positions, which are chosen at random as the appliance's lists choose them.
    const std::string first = Slurp(out / "hda1.tgz");
    // Needs a new name, because a build refuses an output that exists.
    const fs::path again = out.parent_path() / "again";
    ASSERT_TRUE(release::BuildRelease(inputs.Description(), again, &refusals)) << Joined(refusals);
    EXPECT_EQ(Slurp(again / "hda1.tgz"), first);
    EXPECT_EQ(Slurp(again / "VERSION"), Slurp(out / "VERSION"));
}

// A case changes one thing in a new input tree, builds, and expects a false result, the matching
// first refusal and the same names beside the inputs as before.
TEST(ReleaseBuild, EachRefusalNamesItsInputAndLeavesNothingBehind) {
    const struct {
        const char *name;
        // Runs after the tree is complete and before the build, and may touch files, the
        // description or the output place.
        std::function<void(Inputs &)> change;
        const char *refusal;  // the start of the first refusal
    } cases[] = {
        {"the output exists", [](Inputs &i) { fs::create_directories(i.Out()); },
         "/release: exists"},
        {"a required image missing", [](Inputs &i) { fs::remove(i.In("images/rd.gz")); },
         "images/rd.gz (rd.gz): missing"},
        {"a required image not given", [](Inputs &i) { i.Edit("rd.gz=\"images/rd.gz\"\n", ""); },
         "release.conf: rd.gz: required, not given"},
        {"an input that is not a regular file",
         [](Inputs &i) { i.Edit("images/zImage", "images"); },
         "images (zImage): not a regular file"},
        {"an input through a link that leaves the tree",
         [](Inputs &i) {
             // The old file has to go first, as a link cannot be created over an existing name.
             fs::remove(i.In("images/vender"));
             fs::create_symlink("/etc/hostname", i.In("images/vender"));
         },
         "images/vender (vender): leaves the description's tree"},
        {"a link in the root tree that leaves it",
         [](Inputs &i) { fs::create_symlink("../../../secret", i.In("root/etc/secret")); },
         "root/etc/secret (system): a link that leaves the tree"},
        {"a name the checksum list cannot carry",
         [](Inputs &i) { Write(i.In("packages/a b.spk"), "package"); },
         "packages/a b.spk (packages): a name the checksum list cannot carry"},
        {"a build the gate of an installed system refuses",
         [](Inputs &i) { i.Edit("7.0-42000", "7.0-42218"); },
         "release.conf: installed 7.0-42218: the updater refuses build 42218 with 10"},
        {"an installed system too old for a direct update",
         [](Inputs &i) { i.Edit("6.2-25556", "5.2-5000"); },
         "release.conf: installed 5.2-5000: the updater refuses build 42218 with 20 (Please "
         "upgrade to OVX 5.2-5565 first.)"},
        {"a declared extract size the archive disagrees with",
         [](Inputs &i) { i.Edit("markers=", "extractsize=\"1\"\nmarkers="); },
         "release.conf: extractsize: 1 KB declared, the system archive extracts to"},
        {"a misspelt key", [](Inputs &i) { i.Edit("markers=", "marker=\"x\"\nmarkers="); },
         "release.conf: unknown key \"marker\""},
        {"a build number that is not a number",
         [](Inputs &i) { i.Edit("buildnumber=\"42218\"", "buildnumber=\"42218b\""); },
         "release.conf: buildnumber: \"42218b\" is not a number"},
        {"a format text the prechecks would not expand",
         [](Inputs &i) {
             // Two placeholders instead of one. The refusal speaks of the built release, so it
             // comes late, when there is already output to clear away.
             Write(i.In("texts/enu/strings"), "not_enough_version=\"Install %s or %s.\"\n");
         },
         "the built release: texts/enu/strings: not_enough_version: not a format of one %s"},
    };
    // The installed versions show two limits: 42218 is the release's own build and gives status
    // 10, while 5.2-5000 lies below the 5.2-5565 that the message asks for and gives 20. The
    // secret link climbs three levels from etc, past root and in, to the temporary directory.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Inputs inputs;
        c.change(inputs);
        // Taken after the change, because the first case creates the output directory itself and
        // that directory must still be there afterwards.
        const auto before = inputs.Beside();
        std::vector<std::string> refusals;
        EXPECT_FALSE(release::BuildRelease(inputs.Description(), inputs.Out(), &refusals));
        // Stops here when the list is empty, since the next check reads its first element.
        ASSERT_FALSE(refusals.empty());
        // Searched for anywhere in the text, because a refusal may begin with the temporary
        // directory's random path, as with "/release: exists".
        EXPECT_NE(refusals[0].find(c.refusal), std::string::npos) << Joined(refusals);
        EXPECT_EQ(inputs.Beside(), before);
    }
}

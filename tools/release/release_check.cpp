/*
 * Runs five checks in turn over one release directory and gathers what they find as lines of text,
 * so one run can report several problems at once. Only a path that is not a directory ends the run
 * early. The checks share the findings and the numbers read from VERSION; the archive check
 * compares one of those numbers with the size xz reports, so the VERSION check has to come before
 * it. The archive and the texts are passed over when absent.
 */
#include "release_check.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#include "key_values.h"
#include "list_verify.h"
#include "run_child.h"
#include "text_helpers.h"
#include "updater/boot/checksum.h"
#include "updater/checks/prechecks.h"

namespace release {

namespace {

// The images without which the updater stops ("Lake of %s for upgrade").
const char *const kRequiredImages[] = {"zImage", "rd.gz", "grub_cksum.kelo"};
// Files whose lines the updater takes from the release's list when they are in the release:
// the boot partition's, the recovery copy's and the boot loader's lists.
// (hda1.tgz goes to the boot partition of models that boot from eMMC, with its line.)
const char *const kListedWhenPresent[] = {
    "zImage",  "rd.gz",   "grub_cksum.kelo",    "hda1.tgz",
    "updater", "VERSION", "KeloBootLoader.efi", "grub.oldmodel"};
// VERSION keys the release record reads, each a decimal number.
const char *const kNumberKeys[] = {
    "majorversion", "minorversion",       "buildphase",         "buildnumber",
    "extractsize",  "packageextractsize", "indexdbextractsize", "kelohdpackimgextractsize"};
// Texts the prechecks expand with one value ("format texts").
const char *const kFormatTexts[] = {"not_enough_version", "not_supported_pkg_for_kha"};

}  // namespace

// Takes the size from xz's own listing, without extracting anything. A failed run, a listing with
// no totals line and a size that is not all digits each give -1, so the caller needs one test,
// below zero.
long long XzUncompressedSize(const std::string &path) {
    std::string text;
    // The "--" ends the options, so a path that starts with a dash is still taken as a file name.
    if (!RunChild({"/usr/bin/xz", "--robot", "--list", "--", path},
                  {.captured = &text, .discardErrors = true})) {
        return -1;
    }
    // "totals  streams  blocks  compressed  uncompressed  ..."
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string tag, streams, blocks, compressed, uncompressed;
        // A line of fewer than five words fails the extraction before its tag is looked at. For
        // "totals 1 1 2048 10240" the fifth word is taken, 10240.
        if (words >> tag >> streams >> blocks >> compressed >> uncompressed && tag == "totals") {
            return IsDecimal(uncompressed) ? std::atoll(uncompressed.c_str()) : -1;
        }
    }
    return -1;
}

namespace {

// Serves one Run: findings_ is never cleared, so a second call would report the first call's
// findings again.
class Checker {
  public:
    explicit Checker(const std::string &dir) : dir_(dir) {}

    std::vector<std::string> Run() {
        struct stat st {};
        // Without a directory the checks below would only add findings that follow from this one.
        if (stat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            Find(dir_ + ": not a directory");
            return findings_;
        }
        CheckImages();
        CheckVersion();
        CheckList();
        CheckArchive();
        CheckTexts();
        return findings_;
    }

  private:
    std::string In(const std::string &name) const { return dir_ + "/" + name; }
    void Find(const std::string &text) { findings_.push_back(text); }

    void CheckImages() {
        for (const char *name : kRequiredImages) {
            if (!IsRegular(In(name))) {
                Find(name + std::string(": missing: the updater stops without it"));
            }
        }
    }

    void CheckVersion() {
        const std::string version = In("VERSION");
        if (!IsRegular(version)) {
            Find("VERSION: missing");
            return;
        }
        std::string value;
        if (!KeyValue(version, "unique", &value)) {
            Find("VERSION: unique: missing or empty");
        }
        for (const char *key : kNumberKeys) {
            if (!KeyValue(version, key, &value)) {
                Find(std::string("VERSION: ") + key + ": missing or empty");
            } else if (!IsDecimal(value)) {
                Find(std::string("VERSION: ") + key + ": \"" + value + "\" is not a number");
            } else {
                // Only a value that passed both tests is stored, so a key absent from numbers_
                // already has its finding and a later check can skip it silently.
                numbers_[key] = std::atoll(value.c_str());
            }
        }
    }

    void CheckList() {
        // A line for the vendor file under its boot-partition name stands for "vender".
        ListCheck list = CheckChecksumList(dir_, "the release", [](const std::string &name) {
            return name == "vendor" ? std::string("vender") : name;
        });
        // Added before the return below, so what the list check found is reported even when there
        // is no list. The return then spares a further finding for each unlisted file.
        findings_.insert(findings_.end(), list.findings.begin(), list.findings.end());
        if (!list.listPresent) {
            return;
        }
        for (const char *name : kListedWhenPresent) {
            if (IsRegular(In(name)) && list.listed.count(name) == 0) {
                Find(std::string(name) + ": no line in " + kChecksumListName);
            }
        }
        // The vendor file comes as "vender" and goes to the boot partition as "vendor": the
        // list carries both names.
        if (IsRegular(In("vender"))) {
            for (const char *name : {"vendor", "vender"}) {
                // Each name is tested by itself: a list with "vendor" alone gives one finding, for
                // "vender".
                if (list.listed.count(name) == 0) {
                    Find(std::string("vender: no line for the name \"") + name + "\" in " +
                         kChecksumListName);
                }
            }
        }
    }

    void CheckArchive() {
        const std::string archive = In("hda1.tgz");
        if (!IsRegular(archive)) {
            return;
        }
        long long bytes = XzUncompressedSize(archive);
        if (bytes < 0) {
            Find("hda1.tgz: not an xz archive");
            return;
        }
        auto declared = numbers_.find("extractsize");
        // Rounded up to whole KB, since a started KB needs its space: 1024 bytes give 1, 1025
        // bytes give 2048 / 1024 = 2.
        const long long neededKB = (bytes + 1023) / 1024;
        // Only a declared size that is too small is a finding; a larger one passes.
        if (declared != numbers_.end() && declared->second < neededKB) {
            Find("VERSION: extractsize: " + std::to_string(declared->second) +
                 " KB, hda1.tgz extracts to " + std::to_string(neededKB) + " KB");
        }
    }

    void CheckTexts() {
        const std::string texts = In("texts");
        DIR *languages = opendir(texts.c_str());
        if (languages == nullptr) {
            return;
        }
        // The set puts the names in sorted order, so the findings do not depend on the order
        // readdir gives.
        std::set<std::string> names;
        while (const dirent *entry = readdir(languages)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.insert(name);
            }
        }
        closedir(languages);
        if (names.count("enu") == 0) {
            Find("texts/enu/strings: missing: the prechecks' default language");
        }
        for (const std::string &language : names) {
            const std::string strings = texts + "/" + language + "/strings";
            const std::string shown = "texts/" + language + "/strings";
            if (!IsRegular(strings)) {
                Find(shown + ": missing");
                continue;
            }
            for (const char *key : kFormatTexts) {
                std::string text;
                char expanded[8192];
                // A text that is absent or empty is no finding. One that is present is expanded
                // with the trial value "x" by the prechecks' own function, and only the result
                // counts, not the expanded text.
                if (KeyValue(strings, key, &text) &&
                    !prechecks::ExpandOneValue(text.c_str(), "x", expanded, sizeof expanded)) {
                    Find(shown + ": " + key +
                         ": not a format of one %s, the prechecks would show it as it stands");
                }
            }
        }
    }

    std::string dir_;
    std::vector<std::string> findings_;
    // By VERSION key, filled by CheckVersion and read by CheckArchive.
    std::map<std::string, long long> numbers_;
};

}  // namespace

std::vector<std::string> CheckRelease(const std::string &dir) {
    return Checker(dir).Run();
}

}  // namespace release

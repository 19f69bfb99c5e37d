/*
 * Holds a directory against its checksum.kelo line by line and gathers what does not fit as text.
 * CheckChecksumList splits a line into its five fields, notes the name as listed and hands the
 * fields to CheckEntry, which opens the file and answers with the first mismatch or an empty
 * string. A bad line does not end the walk; a line starting with '#' does. A missing list is
 * itself a finding, with listPresent left false.
 */
#include "list_verify.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "crc32.h"
#include "text_helpers.h"
#include "updater/boot/checksum.h"

namespace release {

namespace {

// Fifteen digits fit a 64-bit long, which the atol of the position relies on. CheckEntry's message
// spells the number out, so the two change together.
constexpr std::size_t kFieldMax = 15;
constexpr std::size_t kNameMax = 255;
constexpr std::size_t kLineMax = 511;

// What is wrong with one entry, "" when the file matches it.
std::string CheckEntry(const std::string &dir, const std::string &inside, const std::string &file,
                       const std::string &checksum, const std::string &size,
                       const std::string &name, const std::string &position,
                       const std::string &sum) {
    for (const std::string *field : {&checksum, &size, &position, &sum}) {
        if (field->size() > kFieldMax || !IsDecimal(*field)) {
            return "\"" + *field + "\" is not a number of at most 15 digits";
        }
    }
    // Any ".." is refused, even inside a name such as "a..b". This comes before the path is built,
    // so a refused name is never looked up.
    if (name.size() > kNameMax || name.find("..") != std::string::npos || name[0] == '/') {
        return "not a name inside " + inside;
    }
    const std::string path = dir + "/" + file;
    if (!IsRegular(path)) {
        return "listed, but no such file";
    }
    FILE *fp = fopen(path.c_str(), "rbe");
    std::uint32_t crc = 0;
    unsigned long long bytes = 0;
    bool read = fp != nullptr && standins::Crc32Stream(fp, &crc, &bytes);
    if (fp != nullptr) {
        fclose(fp);
    }
    if (!read) {
        return "cannot be read";
    }
    // Numbers are compared as text: a listed "042" does not match a file of 42 bytes.
    if (std::to_string(bytes) != size) {
        return "size " + size + ", the file has " + std::to_string(bytes);
    }
    if (std::to_string(crc) != checksum) {
        return "checksum " + checksum + ", the file's is " + std::to_string(crc);
    }
    long samplePosition = std::atol(position.c_str());
    long sampleSum = 0, sampleSize = 0;
    int code = CksumFileSample(path.c_str(), &samplePosition, &sampleSum, &sampleSize);
    if (code != 0) {
        char text[16];
        snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(code));
        return std::string("the sample cannot be taken (") + text + ")";
    }
    if (std::to_string(sampleSum) != sum) {
        return "sampled sum " + sum + ", the file's is " + std::to_string(sampleSum);
    }
    return "";
}

}  // namespace

bool IsRegular(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

ListCheck CheckChecksumList(const std::string &dir, const std::string &inside,
                            const std::function<std::string(const std::string &)> &fileFor) {
    ListCheck check;
    const std::string listPath = dir + "/" + kChecksumListName;
    FILE *fp = fopen(listPath.c_str(), "re");
    if (fp == nullptr) {
        check.findings.push_back(std::string(kChecksumListName) + ": missing");
        return check;
    }
    check.listPresent = true;
    char line[4096];
    int number = 0;
    while (fgets(line, sizeof line, fp) != nullptr) {
        ++number;
        std::string text(line);
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        const std::string where = std::string(kChecksumListName) + ":" + std::to_string(number);
        // The buffer is larger than the limit, so a line of, say, 600 characters arrives whole and
        // is reported once under its own number.
        if (text.size() > kLineMax) {
            check.findings.push_back(where + ": longer than " + std::to_string(kLineMax) +
                                     " characters");
            continue;
        }
        if (!text.empty() && text[0] == '#') {
            break;  // the trailer ends the list
        }
        std::istringstream words(text);
        std::string checksum, size, name, position, sum;
        // A blank line fails here too; words after the fifth are ignored.
        if (!(words >> checksum >> size >> name >> position >> sum)) {
            check.findings.push_back(where + ": not five fields");
            continue;
        }
        // Noted before the check, so an entry with a finding still counts as listed. A name listed
        // twice is held once but checked both times.
        check.listed.insert(name);
        const std::string file = fileFor ? fileFor(name) : name;
        std::string finding = CheckEntry(dir, inside, file, checksum, size, name, position, sum);
        if (!finding.empty()) {
            check.findings.push_back(where + ": " + name + ": " + finding);
        }
    }
    fclose(fp);
    return check;
}

}  // namespace release

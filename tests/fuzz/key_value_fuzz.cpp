// Fuzz target of the key-value line grammar: arbitrary file content, key and value.
//
// Besides running every reader and matcher under the sanitizers, it checks:
// - the reader against a small model of the grammar written from scratch here, and the
//   contract of the caller's buffer (never written past, untouched when too small);
// - that a value written with TLIBCFileSetKeyValue reads back unchanged (for values without
//   a line break, and with the plain format without blanks or a quote pair at its ends),
//   that every other line of the file stays as it was, so every other key keeps its value,
//   and that no temporary file is left;
// - TLIBCFileReplaceSubStr against a plain search and replace.
// Work files live in a private directory that is removed when the process ends.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/core.h"
#include "key_value_model.h"

namespace {

// ---- A private work directory -----------------------------------------------------------

class WorkDir {
  public:
    WorkDir() {
        std::string tmpl = (Base() / "kv-fuzz-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) {
            perror("mkdtemp");
            abort();
        }
        path_ = tmpl;
        file_ = path_ + "/keloinfo.conf";
    }
    ~WorkDir() { Remove(); }
    void Remove() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string &File() const { return file_; }
    std::size_t Entries() const {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator(path_)) {
            ++n;
        }
        return n;
    }

  private:
    // Every input rewrites the file with an fsync: on a memory file system that costs
    // nothing, so the fuzzer runs many times faster there. TMPDIR still wins when set.
    static std::filesystem::path Base() {
        std::error_code ec;
        if (getenv("TMPDIR") == nullptr && std::filesystem::is_directory("/dev/shm", ec)) {
            return "/dev/shm";
        }
        return std::filesystem::temp_directory_path();
    }

    std::string path_;
    std::string file_;
};

WorkDir &Work() {
    static WorkDir dir;  // destroyed at exit, also after a fuzzing run that ends normally
    return dir;
}

void WriteFile(const std::string &path, const std::string &content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A failed check reports itself and aborts, so libFuzzer keeps the input; the work directory
// goes first, since abort skips the static destructors.
[[noreturn]] void Fail(int line, const char *condition) {
    fprintf(stderr, "%s:%d check failed: %s\n", __FILE__, line, condition);
    Work().Remove();
    abort();
}

#define CHECK(cond)                \
    do {                           \
        if (!(cond)) {             \
            Fail(__LINE__, #cond); \
        }                          \
    } while (0)

// ---- A model of the grammar (key_value_model.h) -----------------------------------------

using kv_model::LineKey;
using kv_model::ModelValue;
using kv_model::ParseLine;
using kv_model::Trim;

// The file's lines, each with its line break when it has one.
std::vector<std::string> Lines(const std::string &content) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        end = end == std::string::npos ? content.size() : end + 1;
        lines.push_back(content.substr(start, end - start));
        start = end;
    }
    return lines;
}

bool Matches(const std::string &line, const std::string &key) {
    auto parsed = ParseLine(line);
    return parsed && parsed->key == key;
}

bool ModelLineMatch(const std::string &line, const std::string &pattern, int flags) {
    if (!line.empty() && (line[0] == '#' || line[0] == ';')) {
        return false;
    }
    if ((flags & TLIB_KV_MATCH_PREFIX) != 0) {
        return line.compare(0, pattern.size(), pattern) == 0;
    }
    if ((flags & TLIB_KV_MATCH_SUFFIX) != 0) {
        std::size_t end = line.rfind('\n');
        end = end == std::string::npos ? line.size() : end;
        return end >= pattern.size() &&
               line.compare(end - pattern.size(), pattern.size(), pattern) == 0;
    }
    return line.find(pattern) != std::string::npos;
}

// ---- Checks -----------------------------------------------------------------------------

constexpr unsigned char kCanary = 0xA5;

// The reader with a buffer of exactly size bytes, checked against the model.
void CheckReader(const std::string &path, const std::vector<std::string> &lines,
                 const std::string &key, int size, int flags) {
    int measured = TLIBCFileGetKeyValue(path.c_str(), key.c_str(), nullptr, 0, flags);
    CHECK(measured >= 0);
    if ((flags & TLIB_KV_GET_LAST) == 0) {
        auto expected = ModelValue(lines, key);
        CHECK(measured == (expected ? static_cast<int>(expected->size()) + 1 : 0));
    }
    // A block of exactly size bytes (one for size 0, which must stay untouched), so that the
    // sanitizer reports a write past the caller's size.
    std::unique_ptr<char[]> buffer(new char[size > 0 ? size : 1]);
    std::memset(buffer.get(), kCanary, static_cast<std::size_t>(size > 0 ? size : 1));
    int result = TLIBCFileGetKeyValue(path.c_str(), key.c_str(), buffer.get(), size, flags);
    if (measured == 0) {
        CHECK(result == 0);
        CHECK(TLIBCErrGet() == ERR_KEY_NOT_FOUND);
        CHECK(static_cast<unsigned char>(buffer[0]) == kCanary || size == 0);
    } else if (measured <= size) {
        CHECK(result == measured);
        CHECK(buffer[result - 1] == '\0');
        CHECK(strlen(buffer.get()) == static_cast<std::size_t>(result - 1));
        // Behind the terminating zero nothing is written, except that with later
        // occurrences counting an earlier, longer value may have been copied first.
        for (int i = result; i < size && (flags & TLIB_KV_GET_LAST) == 0; ++i) {
            CHECK(static_cast<unsigned char>(buffer[i]) == kCanary);
        }
    } else {
        CHECK(result == -1);
        CHECK(TLIBCErrGet() == ERR_BUFFER_TOO_SMALL);
        if ((flags & TLIB_KV_GET_LAST) == 0) {
            for (int i = 0; i < size; ++i) {
                CHECK(static_cast<unsigned char>(buffer[i]) == kCanary);
            }
        }
    }
}

// Line-level operations on exact-size copies, so an overrun shows.
void CheckLineOperations(const std::vector<std::string> &lines, const std::string &key,
                         const std::string &pattern, int matchFlags) {
    for (const auto &line : lines) {
        std::string text = line.substr(0, line.find('\0'));
        std::unique_ptr<char[]> copy(new char[text.size() + 1]);
        std::memcpy(copy.get(), text.c_str(), text.size() + 1);
        int matched = TLIBCFileLineKeyMatch(copy.get(), key.c_str());
        CHECK(matched == (Matches(line, key) ? 1 : 0));
        int found = TLIBCFileLineMatch(text.c_str(), pattern.c_str(), matchFlags);
        CHECK(found == 0 || found == 1);
        if ((matchFlags & TLIB_KV_MATCH_IGNORE_CASE) == 0) {
            CHECK(found == (ModelLineMatch(text, pattern, matchFlags) ? 1 : 0));
        }
    }
}

void CheckSectionsAndKeys(const std::string &path, const std::vector<std::string> &lines) {
    TLIBSzList *sections = TLIBCSzListAlloc(0);
    CHECK(sections != nullptr);
    int count = TLIBCFileEnumSection(path.c_str(), &sections);
    CHECK(count >= -1 && count <= static_cast<int>(lines.size()));
    TLIBCSzListFree(sections);

    TLIBSzHash *hash = TLIBCSzHashAlloc(0);
    CHECK(hash != nullptr);
    int pairs = TLIBCFileGetKeys(path.c_str(), nullptr, &hash, "=");
    CHECK(pairs >= 0 && pairs <= static_cast<int>(lines.size()));
    TLIBCSzHashFree(hash);
}

bool HasEnclosingQuotes(const std::string &text) {
    return text.size() >= 2 && text.front() == '"' && text.back() == '"';
}

// A key that a written line can carry: the grammar reads it back as itself.
bool KeyIsWritable(const std::string &key) {
    return !key.empty() && key.find_first_of("=\n") == std::string::npos && key[0] != '#' &&
           key[0] != ';' && Trim(key) == key;
}

bool ValueIsWritable(const std::string &value, bool quoted) {
    if (value.find('\n') != std::string::npos) {
        return false;
    }
    return quoted || (!value.empty() && Trim(value) == value && !HasEnclosingQuotes(value));
}

std::optional<std::string> Read(const std::string &path, const std::string &key, int flags = 0) {
    std::size_t size = ReadFile(path).size() + 1;
    std::vector<char> buffer(size, '\0');
    int result = TLIBCFileGetKeyValue(path.c_str(), key.c_str(), buffer.data(),
                                      static_cast<int>(size), flags);
    CHECK(result >= 0);
    if (result == 0) {
        return std::nullopt;
    }
    return std::string(buffer.data());
}

std::vector<std::string> Unmatched(const std::vector<std::string> &lines, const std::string &key,
                                   std::size_t *matched) {
    std::vector<std::string> kept;
    *matched = 0;
    for (const auto &line : lines) {
        if (Matches(line, key)) {
            ++*matched;
            continue;
        }
        std::string text = line;
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();  // the writer may end an unterminated last line
        }
        kept.push_back(text);
    }
    return kept;
}

void CheckWriter(const std::string &path, const std::vector<std::string> &lines,
                 const std::string &key, const std::string &value, bool quoted) {
    std::map<std::string, std::optional<std::string>> others;
    for (const auto &line : lines) {
        auto parsed = ParseLine(line);
        if (parsed && parsed->key != key && others.count(parsed->key) == 0) {
            others[parsed->key] = Read(path, parsed->key);
        }
    }
    const char *format = quoted ? TLIB_KV_LINE_QUOTED : nullptr;
    CHECK(TLIBCFileSetKeyValue(path.c_str(), key.c_str(), value.c_str(), format) == 1);
    CHECK(Work().Entries() == 1);

    std::string after = ReadFile(path);
    CHECK(Read(path, key) == value);
    CHECK(Read(path, key, TLIB_KV_GET_LAST) == value);
    for (const auto &[otherKey, otherValue] : others) {
        CHECK(Read(path, otherKey) == otherValue);
    }
    std::size_t matchedBefore = 0;
    std::size_t matchedAfter = 0;
    std::vector<std::string> afterLines = Lines(after);
    CHECK(Unmatched(lines, key, &matchedBefore) == Unmatched(afterLines, key, &matchedAfter));
    CHECK(matchedAfter == 1);
    if (matchedBefore == 0) {
        CHECK(after.back() == '\n');  // the appended line
    }
}

void CheckReplace(const std::string &path, const std::string &content,
                  const std::vector<std::string> &lines, const std::string &oldText,
                  const std::string &newText) {
    std::string expected;
    int count = 0;
    for (const auto &line : lines) {
        std::size_t from = 0;
        std::size_t hit;
        while ((hit = line.find(oldText, from)) != std::string::npos) {
            expected += line.substr(from, hit - from) + newText;
            from = hit + oldText.size();
            ++count;
        }
        expected += line.substr(from);
    }
    int result = TLIBCFileReplaceSubStr(path.c_str(), oldText.c_str(), newText.c_str());
    CHECK(result == count);
    CHECK(ReadFile(path) == (count > 0 ? expected : content));
    CHECK(Work().Entries() == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider input(data, size);
    const uint8_t mode = input.ConsumeIntegral<uint8_t>();
    const int bufferSize = input.ConsumeIntegralInRange<int>(0, 80);
    const std::string key = input.ConsumeRandomLengthString(48);
    const std::string value = input.ConsumeRandomLengthString(48);
    const std::string content = input.ConsumeRemainingBytesAsString();
    const std::string cKey = key.c_str();  // the library sees C strings
    const std::string cValue = value.c_str();

    const std::string &path = Work().File();
    WriteFile(path, content);
    const std::vector<std::string> lines = Lines(content);

    const int readFlags = (mode & 1) != 0 ? TLIB_KV_GET_LAST : 0;
    CheckReader(path, lines, cKey, bufferSize, readFlags);
    int matchFlags = ((mode & 2) != 0 ? TLIB_KV_MATCH_PREFIX : 0) |
                     ((mode & 4) != 0 ? TLIB_KV_MATCH_SUFFIX : 0) |
                     ((mode & 8) != 0 ? TLIB_KV_MATCH_IGNORE_CASE : 0);
    CheckLineOperations(lines, cKey, cValue, matchFlags);
    CheckSectionsAndKeys(path, lines);

    const bool quoted = (mode & 16) != 0;
    if (KeyIsWritable(cKey) && ValueIsWritable(cValue, quoted)) {
        CheckWriter(path, lines, cKey, cValue, quoted);
    }
    if (!cKey.empty()) {
        WriteFile(path, content);
        CheckReplace(path, content, lines, cKey, cValue);
    }
    return 0;
}

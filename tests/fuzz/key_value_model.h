// A model of the key-value line grammar of TLIBCFileGetKeyValue, written from scratch for the
// fuzz targets whose readers rest on it (the key-value files themselves, the strings file of
// the prechecks).
#ifndef TESTS_FUZZ_KEY_VALUE_MODEL_H
#define TESTS_FUZZ_KEY_VALUE_MODEL_H

#include <optional>
#include <string>
#include <vector>

namespace kv_model {

inline bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Without surrounding blanks and without one pair of enclosing quotes.
inline std::string Trim(const std::string &text) {
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && IsBlank(text[first])) {
        ++first;
    }
    while (last > first && IsBlank(text[last - 1])) {
        --last;
    }
    if (last - first >= 2 && text[first] == '"' && text[last - 1] == '"') {
        ++first;
        --last;
    }
    return text.substr(first, last - first);
}

struct LineKey {
    std::string key;                   // trimmed
    std::optional<std::string> value;  // trimmed; absent when the line has none
};

// The key and value of a line, as the readers see it: a C string, so it ends at its first
// zero byte; no key for comments and lines of nothing but "=".
inline std::optional<LineKey> ParseLine(const std::string &raw) {
    std::string line = raw.substr(0, raw.find('\0'));
    if (!line.empty() && (line[0] == '#' || line[0] == ';')) {
        return std::nullopt;
    }
    std::size_t start = line.find_first_not_of('=');
    if (start == std::string::npos) {
        return std::nullopt;
    }
    std::size_t end = line.find('=', start);
    LineKey parsed;
    parsed.key =
        Trim(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end != std::string::npos) {
        std::string rest = line.substr(end + 1);
        // The line end is LF, CR LF, or a CR that ends the last line.
        if (!rest.empty() && rest.back() == '\n') {
            rest.pop_back();
        }
        if (!rest.empty() && rest.back() == '\r') {
            rest.pop_back();
        }
        if (!rest.empty()) {
            parsed.value = Trim(rest);
        }
    }
    return parsed;
}

// The first occurrence's value, or nothing when the key is absent or has no value there.
inline std::optional<std::string> ModelValue(const std::vector<std::string> &lines,
                                             const std::string &key) {
    for (const auto &line : lines) {
        auto parsed = ParseLine(line);
        if (parsed && parsed->key == key) {
            return parsed->value;
        }
    }
    return std::nullopt;
}

}  // namespace kv_model

#endif

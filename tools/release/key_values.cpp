/*
 * Looks up values through the system's key-value reader, but scans the lines itself to find keys
 * outside a given set. KnownValues asks KeyValue for one key at a time, so missing and empty keys
 * are both absent from its map.
 */
#include "key_values.h"

#include <fstream>

#include "core/core.h"

namespace release {

bool KeyValue(const std::string &file, const std::string &key, std::string *value) {
    // Measured first, so a value of any length is read whole.
    int needed = TLIBCFileGetKeyValue(file.c_str(), key.c_str(), nullptr, 0, 0);
    // The first call's result also sizes the buffer for the second; 1 or less means there is no
    // value to fetch.
    if (needed <= 1) {
        return false;
    }
    std::string buffer(static_cast<std::size_t>(needed), '\0');
    if (TLIBCFileGetKeyValue(file.c_str(), key.c_str(), buffer.data(), needed, 0) <= 1) {
        return false;
    }
    *value = buffer.c_str();
    return true;
}

std::vector<std::string> UnknownKeys(const std::string &file, const std::set<std::string> &known) {
    std::vector<std::string> unknown;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        // Blank lines and comments are skipped. A line without '=' is reported whole, and a file
        // that cannot be opened gives an empty result.
        std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') {
            continue;
        }
        std::size_t eq = line.find('=');
        std::string key = line.substr(start, eq == std::string::npos ? eq : eq - start);
        if (eq == std::string::npos || known.count(key) == 0) {
            unknown.push_back(key);
        }
    }
    return unknown;
}

std::map<std::string, std::string> KnownValues(const std::string &file,
                                               const std::set<std::string> &known) {
    std::map<std::string, std::string> values;
    for (const std::string &key : known) {
        std::string value;
        if (KeyValue(file, key, &value)) {
            values[key] = value;
        }
    }
    return values;
}

}  // namespace release

// The small key-value files the release tools read (release descriptions, appliance
// descriptions, VERSION, strings files), through the system's own key-value reader.
#ifndef TOOLS_RELEASE_KEY_VALUES_H
#define TOOLS_RELEASE_KEY_VALUES_H

#include <map>
#include <set>
#include <string>
#include <vector>

namespace release {

// The value of key in file: true with *value set, false when the key is missing or empty.
bool KeyValue(const std::string &file, const std::string &key, std::string *value);
// The keys of file not among known (a misspelt key would otherwise be left out silently).
std::vector<std::string> UnknownKeys(const std::string &file, const std::set<std::string> &known);
// The non-empty values of the known keys.
std::map<std::string, std::string> KnownValues(const std::string &file,
                                               const std::set<std::string> &known);

}  // namespace release

#endif

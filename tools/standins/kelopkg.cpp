// Stand-in for the appliance's package tool "/usr/kelo/bin/kelopkg": "version ID" prints the
// version of an installed package and exits 0, or exits 1 when the package is not installed.
// A package counts as installed when "/var/packages/ID/INFO" is a file, as the package
// manager leaves it; its "version" line gives the version. Any other form of the command
// fails with 2.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

constexpr int kNotInstalled = 1;
constexpr int kUsage = 2;

std::string Unquoted(std::string value) {
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
    }
    return value;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3 || strcmp(argv[1], "version") != 0) {
        fprintf(stderr, "usage: kelopkg version ID\n");
        return kUsage;
    }
    const std::string id = argv[2];
    // An id is a directory name, never a path.
    if (id.empty() || id.find('/') != std::string::npos || id == "." || id == "..") {
        return kNotInstalled;
    }
    const std::string info = "/var/packages/" + id + "/INFO";
    struct stat st {};
    if (stat(info.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return kNotInstalled;
    }
    std::ifstream in(info);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("version=", 0) == 0) {
            printf("%s\n", Unquoted(line.substr(strlen("version="))).c_str());
            break;
        }
    }
    return 0;
}

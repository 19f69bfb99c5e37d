#include "updater/boot/stale_mounts.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "updater/boot/boot_media.h"

namespace {

bool IsOctal(char c) {
    return c >= '0' && c <= '7';
}

// A path of "/proc/self/mountinfo" with its octal escapes ("\040" for a blank) undone.
std::string Unescaped(const std::string &field) {
    std::string path;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && IsOctal(field[i + 1]) &&
            IsOctal(field[i + 2]) && IsOctal(field[i + 3])) {
            path += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0'));
            i += 3;
        } else {
            path += field[i];
        }
    }
    return path;
}

// The mount points of the file system on the device "MAJOR:MINOR" when it is mounted
// read-only, in the order the kernel lists them (a mount stacked on another comes later).
std::vector<std::string> ReadOnlyMountPoints(const std::string &device) {
    std::vector<std::string> points;
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);) {
        // "98 77 7:1 / /run/keloexplain.x1Yz2Q ro,relatime - ext2 /dev/keloboot2 ro"
        std::istringstream words(line);
        std::string id, parent, number, root, point, options, field;
        words >> id >> parent >> number >> root >> point >> options;
        while (words >> field && field != "-") {
        }
        std::string type, source, superOptions;
        words >> type >> source >> superOptions;
        if (number == device && (superOptions == "ro" || superOptions.rfind("ro,", 0) == 0)) {
            points.push_back(Unescaped(point));
        }
    }
    return points;
}

bool IsCheckMountPoint(const std::string &point) {
    const std::string prefix = kBootCheckMountPrefix;
    return point.rfind(prefix, 0) == 0 && point.size() > prefix.size() &&
           point.find('/', prefix.size()) == std::string::npos;
}

}  // namespace

void TakeOverStaleReadOnlyMounts(const char *device) {
    struct stat st {};
    if (stat(device, &st) != 0 || !S_ISBLK(st.st_mode)) {
        return;
    }
    char number[32];
    snprintf(number, sizeof number, "%u:%u", major(st.st_rdev), minor(st.st_rdev));
    const std::vector<std::string> points = ReadOnlyMountPoints(number);
    // The top of a stack first: the one beneath is reached once it is off.
    for (auto it = points.rbegin(); it != points.rend(); ++it) {
        const char *point = it->c_str();
        syslog(LOG_ERR, "%s(%d): take over the stale read-only mount of %s at %s.",
               "KELOBootDevMount", __LINE__, device, point);
        if (umount2(point, UMOUNT_NOFOLLOW) != 0) {
            syslog(LOG_ERR, "%s(%d): cannot unmount %s (errno:%d)", "KELOBootDevMount", __LINE__,
                   point, errno);
            continue;
        }
        // The check's directory is its own and empty once unmounted; any other stays.
        if (IsCheckMountPoint(*it)) {
            (void)rmdir(point);
        }
    }
}

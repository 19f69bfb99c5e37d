/*
 * Reads the identity of the installed system and of a release out of key-value files. Both public
 * readers take the same path: each value is read as text into a local buffer, then all are
 * converted and stored in *info, and the build and combined version are checked last. The first
 * required value that cannot be read ends the call with its error code set and *info untouched,
 * while a failed final check returns -1 with *info already filled. Callers must therefore go by
 * the return value, not by the contents of *info.
 */
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "core/core.h"
#include "updater/base/log.h"
#include "updater/base/version.h"
#include "updater/updater.h"

namespace {

// snprintf cuts a longer path. With the 26 characters of the longer file name, one slash and the
// terminating zero, this leaves 100 characters for the root.
constexpr std::size_t kSystemPathSize = 128;
constexpr std::size_t kPatchPathSize = 512;
// Value buffers with their terminating zero: a longer value fails to read like a missing one.
constexpr std::size_t kMajorSize = 5;
// Major and minor have at most four characters each, so the largest combined version, 9999 * 100 +
// 99 = 999999, fits easily in an int.
constexpr std::size_t kMinorSize = 5;
constexpr std::size_t kBuildSize = 9;
// Sixteen digits can exceed an int, while the eight of a build number cannot, so the clamp in
// ToInt matters for the phase.
constexpr std::size_t kBuildPhaseSize = 17;
constexpr std::size_t kExtractSizeSize = 128;
constexpr const char kDefaultOsName[] = "OVX";
constexpr int kLowestVersion = 99;  // the combined version must lie above

// The reader's result: the bytes copied, 0 when absent or empty of value, -1 on error.
int ReadValue(const char *path, const char *key, char *buffer, std::size_t size) {
    return TLIBCFileGetKeyValue(path, key, buffer, static_cast<int>(size), 0);
}

// Signed decimal; text that is not a number gives 0, a number beyond int the nearest bound.
int ToInt(const char *text) {
    // strtol stops at the first character that is not a digit, so "12-3" gives 12. Where long has
    // 64 bits, the bounds below catch a value such as 4294967297, which a bare cast would turn
    // into 1.
    long value = strtol(text, nullptr, 10);
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

// strtoll itself stops at the 64-bit bounds, so no clamp is needed here. Text without a leading
// number gives 0.
std::int64_t ToInt64(const char *text) {
    return strtoll(text, nullptr, 10);
}

// Build 0 or a combined version of 99 or less marks a broken or foreign VERSION file.
bool IsValidVersion(int build, int version) {
    // Version 0.99 combines to 99 and is refused, 1.0 combines to 100 and passes. Text that is not
    // a number converts to 0, so a garbled build number is caught here too.
    return build != 0 && version > kLowestVersion;
}

}  // namespace

int GetSystemVersionInfo(const char *root, SystemVersionInfo *info, int *code) {
    if (root == nullptr || info == nullptr || code == nullptr) {
        UPDT_LOG_ERR("bad parameters");
        return -1;
    }
    char versionPath[kSystemPathSize];
    char infoPath[kSystemPathSize];
    snprintf(versionPath, sizeof versionPath, "%s/%s", root, kSystemVersionFile);
    snprintf(infoPath, sizeof infoPath, "%s/%s", root, kSystemInfoFile);

    char unique[kVersionUniqueSize] = {};
    // The test is <= 0 for required values: an empty value is refused just like an absent or
    // overlong one.
    if (ReadValue(infoPath, "unique", unique, sizeof unique) <= 0) {
        UPDT_LOG_ERR("fail to read company in %s", infoPath);
        *code = UPDT_ERR_SYSTEM_UNIQUE;
        return -1;
    }
    char osName[kOsNameSize] = {};
    // The name is optional, so even a read error falls back to the default instead of failing the
    // call.
    if (ReadValue(infoPath, "os_name", osName, sizeof osName) <= 0) {
        UPDTCopyCut(osName, sizeof osName, kDefaultOsName);
    }

    char major[kMajorSize] = {};
    char minor[kMinorSize] = {};
    char buildPhase[kBuildPhaseSize] = {};
    // Zeroed because a missing value is no error here: the copy into *info below still needs a
    // terminated string.
    char productVersion[kProductVersionSize] = {};
    char build[kBuildSize] = {};
    if (ReadValue(versionPath, "majorversion", major, sizeof major) <= 0) {
        UPDT_LOG_ERR("fail to read major version in %s", versionPath);
        *code = UPDT_ERR_SYSTEM_VERSION;
        return -1;
    }
    if (ReadValue(versionPath, "minorversion", minor, sizeof minor) <= 0) {
        UPDT_LOG_ERR("fail to read minor version in %s", versionPath);
        *code = UPDT_ERR_SYSTEM_VERSION;
        return -1;
    }
    if (ReadValue(versionPath, "buildphase", buildPhase, sizeof buildPhase) <= 0) {
        UPDT_LOG_ERR("fail to read buildphase in %s", versionPath);
        *code = UPDT_ERR_SYSTEM_VERSION;
        return -1;
    }
    // Older systems have no product version; only a failed read is worth a line.
    if (ReadValue(versionPath, "productversion", productVersion, sizeof productVersion) < 0) {
        UPDT_LOG_ERR("fail to read porduct version in %s", versionPath);
    }
    if (ReadValue(versionPath, "buildnumber", build, sizeof build) <= 0) {
        UPDT_LOG_ERR("fail to read buildnumber in %s", versionPath);
        *code = UPDT_ERR_SYSTEM_VERSION;
        return -1;
    }

    // *info is first written here, once every required value has been read, so a failed read
    // cannot leave it half filled.
    info->major = ToInt(major);
    info->minor = ToInt(minor);
    info->version = UPDTCombinedVersion(info->major, info->minor);
    info->build = ToInt(build);
    info->buildPhase = ToInt(buildPhase);
    UPDTCopyCut(info->productVersion, sizeof info->productVersion, productVersion);
    UPDTCopyCut(info->unique, sizeof info->unique, unique);
    UPDTCopyCut(info->osName, sizeof info->osName, osName);
    // Checked on the converted numbers, but the log shows the raw text, which tells a garbled
    // value from a real 0.
    if (!IsValidVersion(info->build, info->version)) {
        UPDT_LOG_ERR("bad buildnumber or version of system in [%s]: %s, %s, %s", root, build, major,
                     minor);
        *code = UPDT_ERR_SYSTEM_VERSION;
        return -1;
    }
    return 0;
}

int GetPatchVersionInfo(const char *directory, PatchVersionInfo *info, int *code) {
    if (directory == nullptr || info == nullptr || code == nullptr) {
        UPDT_LOG_ERR("bad parameters");
        return -1;
    }
    char versionPath[kPatchPathSize];
    snprintf(versionPath, sizeof versionPath, "%s/%s", directory, kPatchVersionFile);
    struct stat st {};
    // stat follows links, so a link to a regular file is accepted. The owner's read bit is tested
    // in the mode itself, which also holds for root, whom access would let through without it.
    if (stat(versionPath, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IRUSR) == 0 ||
        st.st_size <= 0) {
        UPDT_LOG_ERR("the file [%s]", versionPath);
        *code = UPDT_ERR_PATCH_VERSION;
        return -1;
    }

    char unique[kVersionUniqueSize] = {};
    // A missing unique has a code of its own; every other failure to read the release reports
    // UPDT_ERR_PATCH_VERSION.
    if (ReadValue(versionPath, "unique", unique, sizeof unique) <= 0) {
        *code = UPDT_ERR_PATCH_UNIQUE;
        return -1;
    }
    char major[kMajorSize] = {};
    char minor[kMinorSize] = {};
    char buildPhase[kBuildPhaseSize] = {};
    char productVersion[kProductVersionSize] = {};
    char build[kBuildSize] = {};
    char extractSize[kExtractSizeSize] = {};
    char packageSize[kExtractSizeSize] = {};
    char indexDbSize[kExtractSizeSize] = {};
    char hdPackSize[kExtractSizeSize] = {};
    // One required value and the local buffer it goes to. The size travels along because sizeof on
    // the pointer would give the pointer's size, not the buffer's.
    struct Field {
        const char *key;
        char *buffer;
        std::size_t size;
        const char *failure;
    };
    // The required values are split in two lists so that the optional product version is read
    // between them; the first failure in this order is the one logged.
    const Field before[] = {
        {"majorversion", major, sizeof major, "Fail to read new major version"},
        {"minorversion", minor, sizeof minor, "Fail to read new minor version"},
        {"buildphase", buildPhase, sizeof buildPhase, "Fail to read new build phase"},
    };
    // The four sizes are as required as the build number. A size of zero must be written out as
    // "0": that copies one byte and passes, while an empty value is refused.
    const Field after[] = {
        {"buildnumber", build, sizeof build, "Fail to read new build number"},
        {"extractsize", extractSize, sizeof extractSize, "Fail to get patch size"},
        {"packageextractsize", packageSize, sizeof packageSize, "Fail to get package size"},
        {"indexdbextractsize", indexDbSize, sizeof indexDbSize, "Fail to get indexdb size"},
        {"kelohdpackimgextractsize", hdPackSize, sizeof hdPackSize, "Fail to get kelohdpack size"},
    };
    for (const Field &field : before) {
        if (ReadValue(versionPath, field.key, field.buffer, field.size) <= 0) {
            UPDT_LOG_ERR("%s", field.failure);
            *code = UPDT_ERR_PATCH_VERSION;
            return -1;
        }
    }
    if (ReadValue(versionPath, "productversion", productVersion, sizeof productVersion) < 0) {
        UPDT_LOG_ERR("Fail to read new product version");
    }
    for (const Field &field : after) {
        if (ReadValue(versionPath, field.key, field.buffer, field.size) <= 0) {
            UPDT_LOG_ERR("%s", field.failure);
            *code = UPDT_ERR_PATCH_VERSION;
            return -1;
        }
    }

    UPDTCopyCut(info->unique, sizeof info->unique, unique);
    UPDTCopyCut(info->productVersion, sizeof info->productVersion, productVersion);
    info->major = ToInt(major);
    info->minor = ToInt(minor);
    info->buildPhase = ToInt(buildPhase);
    info->build = ToInt(build);
    info->version = UPDTCombinedVersion(info->major, info->minor);
    info->extractSize = ToInt64(extractSize);
    info->packageExtractSize = ToInt64(packageSize);
    info->indexDbExtractSize = ToInt64(indexDbSize);
    info->hdPackImgExtractSize = ToInt64(hdPackSize);
    // The same rule as for the installed system, so both sides of the upgrade gate have a nonzero
    // build and a combined version of at least 100.
    if (!IsValidVersion(info->build, info->version)) {
        UPDT_LOG_ERR("bad buildnumber or version of patch in [%s]: %s, %s, %s", versionPath, build,
                     major, minor);
        *code = UPDT_ERR_PATCH_VERSION;
        return -1;
    }
    return 0;
}

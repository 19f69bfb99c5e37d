#include "updater/checks/patch_files.h"

#include <dirent.h>

#include <cstring>

#include "core/owners.h"
#include "updater/base/log.h"

namespace {

// Regular files that the recovery copy leaves to the steps that handle them.
constexpr char kNotPatchFiles[][kPatchFileRowSize] = {
    "hda1.tgz",      "indexdb.txz",  "kelohdpack_img.txz",
    "checksum.kelo", "Kelovant.sig", "RedBoot.msys",
};
constexpr const char kListedDirectory[] = "sas_fw_upgrade_tool";

bool IsPatchFile(const struct dirent &entry) {
    if (entry.d_type == DT_REG) {
        for (const auto &name : kNotPatchFiles) {
            if (strcmp(entry.d_name, name) == 0) {
                return false;
            }
        }
        return true;
    }
    // Links, other types and entries whose type the file system does not report are left.
    return entry.d_type == DT_DIR && strcmp(entry.d_name, kListedDirectory) == 0;
}

}  // namespace

int ListPatchFiles(const char *directory, char (*rows)[kPatchFileRowSize], int capacityBytes,
                   int *count) {
    if (directory == nullptr || rows == nullptr || count == nullptr || capacityBytes <= 0) {
        UPDT_LOG_ERR("parameter cannot be NULL");
        return -1;
    }
    kelo::UniqueDir dir(opendir(directory));
    if (!dir) {
        UPDT_LOG_ERR("failed to open %s directory", directory);
        return -5;
    }
    *count = 0;
    // Whole rows only: a capacity that is not a multiple of the row size holds no part row.
    const int capacityRows = capacityBytes / static_cast<int>(kPatchFileRowSize);
    while (const struct dirent *entry = readdir(dir.get())) {
        if (!IsPatchFile(*entry)) {
            continue;
        }
        if (*count >= capacityRows) {
            UPDT_LOG_ERR("not enough space for rgszPathInfo[][]");
            return -7;
        }
        char *row = rows[*count];
        // Cut to the row, never rejected.
        std::size_t length = strnlen(entry->d_name, kPatchFileRowSize - 1);
        memcpy(row, entry->d_name, length);
        row[length] = '\0';
        row[kPatchFileRowSize - 1] = '\0';
        ++*count;
    }
    return 0;
}

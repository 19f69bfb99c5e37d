/*
 * Decides, row by row, whether the release brings a file, and records the space that file, or else
 * the partition's present one, takes on disk. The backup and install steps act on the marks set
 * here, so this has to run before them and with the boot partition mounted.
 */
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "updater/base/log.h"
#include "updater/boot/boot_images.h"
#include "updater/boot/boot_media.h"

namespace {

constexpr std::int64_t kBlockBytes = 512;

// Space taken on disk, not file length: a 1000-byte file held in 8 blocks counts as 4096.
std::int64_t Allocated(const struct stat &st) {
    return static_cast<std::int64_t>(st.st_blocks) * kBlockBytes;
}

}  // namespace

// A failure stops at its row and leaves the later ones as they were, so the table is complete only
// after 0.
int KELOBootInitPatch(PatchInfo *table, int count) {
    if (table == nullptr) {
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        PatchInfo &row = table[i];
        struct stat st {};
        if (access(row.file, F_OK) != 0) {
            row.fneedupdate = 0;
            if (row.frequired == 1) {
                UPDT_LOG_ERR("Lake of %s for upgrade", row.file);
                return -1;
            }
            // What the partition holds now is what a restore would have to put back.
            std::string present = std::string(kBootMountPoint) + "/" + row.part;
            if (stat(present.c_str(), &st) == 0) {
                row.datalen = Allocated(st);
            } else if (errno == ENOENT) {
                row.datalen = 0;
            } else {
                UPDT_LOG_ERR("Failed to stat file %s", present.c_str());
                return -1;
            }
            continue;
        }
        if (stat(row.file, &st) != 0) {
            syslog(LOG_ERR, "%s(%d): failed to stat file %s", "KELOBootInitPatch", __LINE__,
                   row.file);
            return -1;
        }
        // Exactly 1, the value backup and install compare with.
        row.fneedupdate = 1;
        row.datalen = Allocated(st);
    }
    return 0;
}

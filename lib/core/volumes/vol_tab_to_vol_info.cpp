/*
 * Turns volume table entries into VolInfo nodes and appends them to the caller's chain. Each entry
 * is filtered by the volume flags, parsed for its number and type, and completed with file system
 * data. The new nodes gather in an owned chain that is linked to the caller's only at the end, so
 * a failure leaves the caller's chain as it was.
 */
#include <syslog.h>

#include <cstdlib>

#include "core/errors/err_state.h"
#include "core/volumes/volume_internal.h"

namespace {

constexpr int kAttributeCheckedLocations = TLIB_VOL_LOC_INTERNAL | TLIB_VOL_LOC_EUNIT;

// False when the volume flags leave the volume out: a GlusterFS brick uses it, or its
// attribute hides it. Only internal and expansion-unit volumes carry either.
bool Wanted(const VolTabEntry *entry, int volumeFlags) {
    // Only a definite 1 counts as used: a failed check (-1) does not hide the volume, while a
    // failed attribute read below does.
    if (TLIBCVolumeIsUsedByGlusterfs(entry->mountPoint) == 1 &&
        (volumeFlags & TLIB_VOL_FLAG_GLUSTER) == 0) {
        return false;
    }
    int bits = 0;
    if (TLIBCVolumeAttributeGet(entry->mountPoint, &bits) != 0) {
        syslog(LOG_ERR, "%s:%d Failed to get volume attribute over [%s]", __FILE_NAME__, __LINE__,
               entry->mountPoint);
        return false;
    }
    return (bits & TLIB_VOL_ATTR_HIDDEN) == 0 || (volumeFlags & TLIB_VOL_FLAG_HIDDEN) != 0;
}

}  // namespace

extern "C" int TLIBIVolTabToVolInfo(VolInfo **chain, const VolTabEntry *entries, int stopAfterFirst,
                                    int volumeFlags) {
    if (chain == nullptr) {
        syslog(LOG_ERR, "%s:%d Bad parameters", __FILE_NAME__, __LINE__);
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    kelo::VolInfoChain built;
    for (const VolTabEntry *entry = entries; entry != nullptr; entry = entry->next) {
        kelo::VolInfoChain info(static_cast<VolInfo *>(std::calloc(1, sizeof(VolInfo))));
        if (!info) {
            syslog(LOG_ERR, "%s:%d Fail to allocate. errno=%m", __FILE_NAME__, __LINE__);
            KELO_ERR_SET(ERR_OUT_OF_MEMORY);
            return -1;
        }
        if ((entry->location & kAttributeCheckedLocations) != 0 && !Wanted(entry, volumeFlags)) {
            continue;
        }
        TLIBVolumePath parsed{};
        // An unsupported path gives 0, not -1, and also ends the whole call.
        if (TLIBCVolumePathParse(entry->mountPoint, &parsed) != 1) {
            syslog(LOG_ERR, "%s:%d Failed to parse volume path: %s", __FILE_NAME__, __LINE__,
                   entry->mountPoint);
            return -1;
        }
        FS_INFO *rawFs = nullptr;
        int found = TLIBCFsInfoGet(entry->mountPoint, &rawFs);
        // Takes ownership before the result is looked at, so the data is released on every way out
        // of this round.
        kelo::FsInfoPtr fs(rawFs);
        // A failure here is only logged: the volume is still reported, as unmounted with zero
        // sizes.
        if (found < 0) {
            syslog(LOG_ERR, "%s:%d Failed to get file system information: %s", __FILE_NAME__,
                   __LINE__, entry->mountPoint);
        }
        const bool mounted = found == 1 && fs != nullptr;
        info->number = parsed.number;
        info->type = parsed.type;
        info->containerType = entry->containerType;
        info->fsType = mounted ? fs->fsType : TLIB_FS_TYPE_NONE;
        kelo::CopyCut(info->devicePath, entry->devicePath);
        info->mounted = mounted ? 1 : 0;
        kelo::CopyCut(info->mountPoint, entry->mountPoint);
        info->availBytes = mounted ? fs->availBytes : 0;
        info->totalBytes = mounted ? fs->totalBytes : 0;
        info->writable =
            mounted && entry->status != TLIB_VOL_STATUS_CRASHED && fs->state != TLIB_FS_STATE_RO
                ? 1
                : 0;
        // Prepending reverses the order: entries 1, 2, 3 become 3, 2, 1. ReadVolumeTable prepends
        // too, so its chain comes back to file order here.
        info->next = built.release();
        built.reset(info.release());
        // Counts reported volumes, not entries: one filtered out above does not end the walk.
        if (stopAfterFirst != 0) {
            break;
        }
    }
    // Finds the final null link, so nodes already in the chain stay in front; for an empty chain
    // that link is *chain itself.
    VolInfo **tail = chain;
    while (*tail != nullptr) {
        tail = &(*tail)->next;
    }
    *tail = built.release();
    return 0;
}

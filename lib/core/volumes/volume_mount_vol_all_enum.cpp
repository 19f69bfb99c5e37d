/*
 * Lists internal and external volumes in one chain, the internal ones first. Internal volumes come
 * sorted from their own enumeration; external ones are read from the volume table and appended
 * behind them. The caller owns the chain, and null can mean either no volumes or a failure.
 */
#include <syslog.h>

#include "core/volumes/volume_internal.h"

namespace {

constexpr int kInternalKinds = TLIB_VOL_LOC_INTERNAL | TLIB_VOL_LOC_EUNIT;
constexpr int kExternalKinds = TLIB_VOL_LOC_USB | TLIB_VOL_LOC_ESATA;

// Appends the external volumes of the kinds to *chain; false after a logged failure.
bool AppendExternal(VolInfo **chain, int stopAfterFirst, int kinds) {
    // The filter keeps only the address of this mask, so it must live until the enumeration
    // returns.
    int wanted = kinds & kExternalKinds;
    const TLIBVolTabFilter filter{kelo::LocationFilter, &wanted};
    VolTabEntry *rawEntries = nullptr;
    if (TLIBCVolumeTableEnum(&rawEntries, &filter) != 0) {
        syslog(LOG_ERR, "%s:%d Fail to enum volume table", __FILE_NAME__, __LINE__);
        return false;
    }
    kelo::VolTabChain entries(rawEntries);
    // External volumes carry neither GlusterFS bricks nor the attribute.
    if (TLIBIVolTabToVolInfo(chain, entries.get(), stopAfterFirst, 0) != 0) {
        syslog(LOG_ERR, "%s:%d Fail to get vol info list by vol tab list", __FILE_NAME__, __LINE__);
        return false;
    }
    return true;
}

}  // namespace

extern "C" VolInfo *TLIBCVolumeMountVolAllEnum(int stopAfterFirst, int kinds, int volumeFlags) {
    if (kinds == 0) {
        kinds = TLIB_VOL_LOC_INTERNAL;
    }
    VolInfo *chain = nullptr;
    if ((kinds & kInternalKinds) != 0) {
        // Takes no kinds: either internal bit brings both internal and expansion-unit volumes.
        chain = TLIBCVolumeMountVolInfoEnum(stopAfterFirst, volumeFlags);
    }
    // A failure here still returns the internal volumes. With stopAfterFirst each half stops on
    // its own, so up to two volumes can come back.
    if ((kinds & kExternalKinds) != 0 && !AppendExternal(&chain, stopAfterFirst, kinds)) {
        syslog(LOG_ERR, "%s:%d Fail to enum external volume", __FILE_NAME__, __LINE__);
    }
    return chain;
}

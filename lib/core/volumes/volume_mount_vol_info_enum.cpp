#include <syslog.h>

#include "core/errors/err_state.h"
#include "core/volumes/volume_internal.h"

namespace {

// A stable exchange sort: volumes with the same number keep their table order.
void SortByNumber(VolInfo **head) {
    bool swapped = true;
    while (swapped) {
        swapped = false;
        for (VolInfo **link = head; *link != nullptr && (*link)->next != nullptr;
             link = &(*link)->next) {
            VolInfo *first = *link;
            VolInfo *second = first->next;
            if (first->number > second->number) {
                first->next = second->next;
                second->next = first;
                *link = second;
                swapped = true;
            }
        }
    }
}

}  // namespace

extern "C" VolInfo *TLIBCVolumeMountVolInfoEnum(int stopAfterFirst, int volumeFlags) {
    int wanted = TLIB_VOL_LOC_INTERNAL | TLIB_VOL_LOC_EUNIT;
    const TLIBVolTabFilter filter{kelo::LocationFilter, &wanted};
    VolTabEntry *rawEntries = nullptr;
    if (TLIBCVolumeTableEnum(&rawEntries, &filter) != 0) {
        syslog(LOG_ERR, "%s:%d Fail to enum volume table", __FILE_NAME__, __LINE__);
        KELO_ERR_SET(ERR_VOLTAB);
        return nullptr;
    }
    kelo::VolTabChain entries(rawEntries);
    VolInfo *chain = nullptr;
    if (TLIBIVolTabToVolInfo(&chain, entries.get(), stopAfterFirst, volumeFlags) != 0) {
        syslog(LOG_ERR, "%s:%d Fail to get vol info list by vol tab list", __FILE_NAME__, __LINE__);
        KELO_ERR_SET(ERR_VOLINFO_LIST);
        return nullptr;
    }
    SortByNumber(&chain);
    // An empty answer is a success too, and the caller tells it from a failure by the code.
    KELO_ERR_SET(ERR_NONE);
    return chain;
}

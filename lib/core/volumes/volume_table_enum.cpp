/*
 * Reads the volume table, one volume per row, into a chain of VolTabEntry nodes. Rows are split
 * into columns, words are mapped to codes, and the caller's filter then decides whether to keep,
 * skip, stop or abort. Unusable rows are logged and skipped rather than failing the call. The
 * caller receives the chain only on success and releases it with TLIBCVolumeTableFree.
 */
#include <syslog.h>

#include <cstdlib>
#include <cstring>

#include "core/errors/err_state.h"
#include "core/volumes/volume_internal.h"

namespace {

constexpr char kColumnDelimiters[] = " \t\n";
constexpr int kColumnCount = 6;
constexpr int kDeviceColumn = 0;
constexpr int kMountPointColumn = 1;
constexpr int kStatusColumn = 2;
constexpr int kTaskColumn = 3;
constexpr int kLocationColumn = 4;
constexpr int kContainerColumn = 5;

struct NamedCode {
    const char *text;
    int code;
};

constexpr NamedCode kLocations[] = {
    {"loc-internal", TLIB_VOL_LOC_INTERNAL},
    {"loc-eunit", TLIB_VOL_LOC_EUNIT},
    {"loc-usb", TLIB_VOL_LOC_USB},
    {"loc-esata", TLIB_VOL_LOC_ESATA},
};

constexpr NamedCode kContainers[] = {
    {"cnr-cross", TLIB_VOL_CNR_CROSS},
    {"cnr-internal", TLIB_VOL_CNR_INTERNAL},
    {"cnr-eunit", TLIB_VOL_CNR_EUNIT},
};

// The code named by text, or otherwise.
template <std::size_t N>
int Lookup(const NamedCode (&table)[N], const char *text, int otherwise) {
    for (const NamedCode &named : table) {
        if (std::strcmp(named.text, text) == 0) {
            return named.code;
        }
    }
    return otherwise;
}

}  // namespace

int kelo::ReadVolumeTable(const char *path, VolTabEntry **entries, const TLIBVolTabFilter *filter) {
    if (entries == nullptr) {
        syslog(LOG_ERR, "%s:%d Bad parameters", __FILE_NAME__, __LINE__);
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // The storage service has not published a table (yet): there are no volumes.
    if (TLIBCFileIsRegular(path) != 1) {
        // *entries is not written here, so callers set it to null beforehand.
        return 0;
    }
    SzListOwner lines(TLIBCSzListAlloc(0));
    if (!lines || TLIBCFileReadLines(path, lines.address()) != 0) {
        syslog(LOG_DEBUG, "%s:%d Fail to open [%s]", __FILE_NAME__, __LINE__, path);
        return -1;
    }
    // One list serves all rows and is cleared before each.
    SzListOwner columns(TLIBCSzListAlloc(0));
    if (!columns) {
        return -1;
    }
    VolTabChain chain;
    for (int i = 0; i < lines.get()->count; ++i) {
        const char *line = lines.get()->items[i];
        TLIBCSzListClear(columns.get());
        // The count must match exactly; blank, shorter and longer rows are skipped.
        if (TLIBCStrTok(line, kColumnDelimiters, columns.address()) != kColumnCount) {
            syslog(LOG_DEBUG, "%s:%d Wrong volume table row format [%s]", __FILE_NAME__, __LINE__,
                   line);
            continue;
        }
        // Fetched again for each row, since splitting may move the list to a new block.
        char *const *column = columns.get()->items;
        VolTabChain entry(static_cast<VolTabEntry *>(std::calloc(1, sizeof(VolTabEntry))));
        if (!entry) {
            syslog(LOG_DEBUG, "%s:%d calloc failed. %m", __FILE_NAME__, __LINE__);
            continue;
        }
        CopyCut(entry->devicePath, column[kDeviceColumn]);
        CopyCut(entry->mountPoint, column[kMountPointColumn]);
        // Any word other than "crashed" counts as normal; likewise, any task other than "building"
        // counts as none.
        entry->status = std::strcmp(column[kStatusColumn], "crashed") == 0 ? TLIB_VOL_STATUS_CRASHED
                                                                           : TLIB_VOL_STATUS_NORMAL;
        entry->task = std::strcmp(column[kTaskColumn], "building") == 0 ? TLIB_VOL_TASK_BUILDING
                                                                        : TLIB_VOL_TASK_NONE;
        entry->containerType = Lookup(kContainers, column[kContainerColumn], TLIB_VOL_CNR_OTHER);
        // 0 marks an unknown word, so no location code may be 0. An unknown container, by
        // contrast, is accepted as TLIB_VOL_CNR_OTHER.
        entry->location = Lookup(kLocations, column[kLocationColumn], 0);
        if (entry->location == 0) {
            syslog(LOG_DEBUG, "%s:%d Invalid location [%s] in volumetab column", __FILE_NAME__,
                   __LINE__, column[kLocationColumn]);
            // The row is skipped but the call can still return 0, so a set error state does not by
            // itself mean failure.
            KELO_ERR_SET(ERR_VOLTAB);
            syslog(LOG_DEBUG, "%s:%d Fail to parse volume table column from [%s]", __FILE_NAME__,
                   __LINE__, line);
            continue;
        }
        // Without a callback every valid row is kept.
        int answer = TLIB_VOLTAB_FILTER_KEEP;
        if (filter != nullptr && filter->callback != nullptr) {
            answer = filter->callback(entry.get(), filter->argument);
        }
        if (answer == TLIB_VOLTAB_FILTER_SKIP) {
            continue;
        }
        if (answer == TLIB_VOLTAB_FILTER_ABORT) {
            return -1;  // the owners release this entry and the chain so far
        }
        // Prepends, so rows 1, 2, 3 come out as 3, 2, 1. TLIBIVolTabToVolInfo relies on no order
        // but reverses the chain again.
        entry->next = chain.release();
        chain.reset(entry.release());
        // Tested after linking, so the entry that stops the walk is itself kept.
        if (answer == TLIB_VOLTAB_FILTER_STOP) {
            break;
        }
    }
    *entries = chain.release();
    // Also the result when no row was kept; *entries is then null.
    return 0;
}

extern "C" int TLIBCVolumeTableEnum(VolTabEntry **entries, const TLIBVolTabFilter *filter) {
    return kelo::ReadVolumeTable(TLIB_VOLTAB_PATH, entries, filter);
}

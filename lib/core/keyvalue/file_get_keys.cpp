/*
 * Loads key and value pairs from a path or an open stream into the caller's hash, through one
 * shared routine. A private list holds the wanted keys; each is struck off when found, and reading
 * ends once none is left. Without wanted keys the whole file is loaded.
 */
#include <syslog.h>

#include <memory>

#include "core/errors/err_state.h"
#include "core/keyvalue/key_value_file.h"

namespace {

constexpr int kPendingCapacity = 512;

struct ListDeleter {
    void operator()(TLIBSzList *list) const { TLIBCSzListFree(list); }
};
using ListOwner = std::unique_ptr<TLIBSzList, ListDeleter>;

// Reads the stream when one is given, else opens path.
int GetKeys(const char *path, FILE *stream, const TLIBSzList *wanted, TLIBSzHash **hash,
            const char *separators) {
    if ((path == nullptr && stream == nullptr) || hash == nullptr || *hash == nullptr ||
        separators == nullptr) {
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // The keys still waiting for their first occurrence.
    ListOwner pending(TLIBCSzListAlloc(kPendingCapacity));
    if (!pending) {
        return -1;
    }
    if (wanted != nullptr) {
        TLIBSzList *list = pending.get();
        // The call gets the list's address and may change the pointer, so the owner lets go of the
        // old one and takes back whatever is there now. This comes before the failure check, so
        // the list is freed on that path too.
        TLIBSzList *merged = TLIBCSzListOr(&list, wanted, 0);
        pending.release();
        pending.reset(list);
        if (merged == nullptr) {
            syslog(LOG_ERR, "%s:%d TLIBCSzListOr() failed!! keloerr=[0x%04X]", __FILE_NAME__,
                   __LINE__, TLIBCErrGet());
            return -1;
        }
    }
    // Only a file opened here is closed here; a stream passed in stays open for its owner.
    kelo::UniqueFile opened(stream == nullptr ? fopen(path, "re") : nullptr);
    if (stream == nullptr && !opened) {
        KELO_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    FILE *fp = stream != nullptr ? stream : opened.get();
    // Settled before the loop because the list shrinks: an empty list at this point means that
    // every key is taken.
    const bool selective = pending->count > 0;
    kelo::kv::LineReader reader(fp);
    int status;
    while ((status = reader.Next()) > 0) {
        char *cursor = reader.Data();
        if (kelo::kv::IsCommentLine(cursor)) {
            continue;
        }
        char *key = TLIBCStrSepNext(&cursor, separators);
        // A line without a separator has no value part and is skipped.
        if (key == nullptr || cursor == nullptr) {
            continue;
        }
        char *value = cursor;
        TLIBCStrTrimSpace(key, nullptr);
        TLIBCStrTrimSpace(value, nullptr);
        int index = -1;
        if (selective) {
            index = TLIBCSzListFind(pending.get(), key);
            if (index < 0) {
                continue;
            }
        }
        // Pairs stored before a failure stay in the hash, so after -1 its content may be partial.
        if (TLIBCSzHashSetValue(hash, key, value) < 0) {
            KELO_ERR_SET(ERR_OUT_OF_MEMORY);
            return -1;
        }
        if (selective) {
            // Striking the key off makes its first occurrence count; a later duplicate is no
            // longer found in the list and is skipped.
            TLIBCSzListRemove(pending.get(), index);
            if (pending->count == 0) {
                return (*hash)->entryCount;
            }
        }
    }
    // Stopping at a read error would pass a partial set of pairs off as the whole file.
    if (status < 0) {
        KELO_ERR_SET(ERR_READ_FAILED);
        return -1;
    }
    return (*hash)->entryCount;
}

}  // namespace

extern "C" int TLIBCFileGetKeys(const char *path, const TLIBSzList *wanted, TLIBSzHash **hash,
                                const char *separators) {
    return GetKeys(path, nullptr, wanted, hash, separators);
}

namespace kelo {

int FileGetKeysFrom(FILE *in, const TLIBSzList *wanted, TLIBSzHash **hash, const char *separators) {
    return GetKeys(nullptr, in, wanted, hash, separators);
}

}  // namespace kelo

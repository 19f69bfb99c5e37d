#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/core_support.h"
#include "ha/ha_internal.h"

namespace {

using kelo::ha::kValueSize;

constexpr int kListCapacity = 1024;
constexpr int kHashPool = 1024;

struct ListDeleter {
    void operator()(TLIBSzList *list) const { TLIBCSzListFree(list); }
};
struct HashDeleter {
    void operator()(TLIBSzHash *hash) const { TLIBCSzHashFree(hash); }
};
using ListOwner = std::unique_ptr<TLIBSzList, ListDeleter>;
using HashOwner = std::unique_ptr<TLIBSzHash, HashDeleter>;

// Reads key into value (zeroed by the caller) with getKeys(list, &hash), a TLIBCFileGetKeys
// on some file. Only a single entry counts as found.
template <typename GetKeys>
bool ReadKey(const char *key, char (&value)[kValueSize], GetKeys getKeys) {
    ListOwner list(TLIBCSzListAlloc(kListCapacity));
    if (!list) {
        HA_LOG_ERR("%s", strerror(ENOMEM));
        KELO_ERR_SET(ERR_OUT_OF_MEMORY);
        return false;
    }
    TLIBSzList *listBlock = list.release();
    int pushed = TLIBCSzListAppend(&listBlock, key);
    list.reset(listBlock);  // the append may have moved the list to a new block
    if (pushed < 0) {
        HA_LOG_ERR("Failed to push key into list");
        return false;
    }
    HashOwner hash(TLIBCSzHashAlloc(kHashPool));
    if (!hash) {
        HA_LOG_ERR("%s", strerror(ENOMEM));
        KELO_ERR_SET(ERR_OUT_OF_MEMORY);
        return false;
    }
    TLIBSzHash *hashBlock = hash.release();
    int found = getKeys(list.get(), &hashBlock);
    hash.reset(hashBlock);
    if (found != 1) {
        return false;
    }
    const char *text = TLIBCSzHashGetValue(hash.get(), key);
    if (text == nullptr) {
        HA_LOG_ERR("Failed to get value from hash");
        return false;
    }
    std::size_t length = std::strlen(text);
    if (length >= sizeof value) {
        HA_LOG_ERR("%s", strerror(ENOBUFS));
        return false;
    }
    std::memcpy(value, text, length + 1);
    return true;
}

}  // namespace

namespace kelo::ha {

bool ConfValueFrom(FILE *file, const char *key, char (&value)[kValueSize]) {
    return ReadKey(key, value, [&](const TLIBSzList *list, TLIBSzHash **hash) {
        return kelo::FileGetKeysFrom(file, list, hash, kConfSeparator);
    });
}

}  // namespace kelo::ha

namespace {

bool ReadConfKey(const char *key, char (&value)[kValueSize]) {
    return ReadKey(key, value, [](const TLIBSzList *list, TLIBSzHash **hash) {
        return TLIBCFileGetKeys(kelo::ha::kConfPath, list, hash, kelo::ha::kConfSeparator);
    });
}

enum class Cache { kAnswered, kSilent, kForeign };

// The run-time cache lives in "/tmp", where anyone may put a file: only root's own regular
// file answers (a planted "ha_sn" would change the pair's serial number). kForeign when
// something else holds the name.
Cache ReadCachedKey(const char *key, char (&value)[kValueSize]) {
    kelo::UniqueFile cache = kelo::OpenRootsRegularFile(kelo::ha::kConfCachePath);
    if (!cache) {
        struct stat st {};
        bool foreign = lstat(kelo::ha::kConfCachePath, &st) == 0 && !kelo::IsRootsRegularFile(st);
        return foreign ? Cache::kForeign : Cache::kSilent;
    }
    return kelo::ha::ConfValueFrom(cache.get(), key, value) ? Cache::kAnswered : Cache::kSilent;
}

// The aliases name a key of this node or of its partner: pairs of keys whose first member
// belongs to "host0" and the second to "host1".
constexpr int kFirstAlias = HA_CONF_LOCAL_HOST;
constexpr int kLastAlias = HA_CONF_REMOTE_SN;
constexpr int kAliasPairs[] = {HA_CONF_HOST0, HA_CONF_IP0, HA_CONF_MODEL0, HA_CONF_SN0};
static_assert(std::size(kAliasPairs) * 2 == kLastAlias - kFirstAlias + 1);

// Which configured host this node is: 0 for "host0", 1 for "host1", -1 when neither.
int LocalHostIndex() {
    char local[kelo::ha::kHostNameSize] = {};
    if (HALocalHostName(local) != 1) {
        return -1;
    }
    for (int i = 0; i < 2; ++i) {
        char host[kelo::ha::kHostNameSize] = {};
        if (HAConfGet(HA_CONF_HOST0 + i, 0, host, sizeof host) == 0 &&
            std::strcmp(host, local) == 0) {
            return i;
        }
    }
    return -1;
}

// The key an alias stands for, or -1.
int ResolveAlias(int alias) {
    int local = LocalHostIndex();
    if (local < 0) {
        return -1;
    }
    int offset = alias - kFirstAlias;
    bool remote = offset % 2 == 1;
    return kAliasPairs[offset / 2] + (remote ? 1 - local : local);
}

}  // namespace

extern "C" int HAConfGet(int key, int index, char *out, int size) {
    if (out == nullptr || size <= 0) {
        HA_LOG_ERR("%s", strerror(EINVAL));
        return -1;
    }
    int realKey = key >= kFirstAlias && key <= kLastAlias ? ResolveAlias(key) : key;
    if (realKey < 0 || realKey >= static_cast<int>(kelo::ha::kConfKeys.size())) {
        HA_LOG_ERR("Failed to map conf type %d to real conf type", key);
        return -1;
    }
    char name[kelo::ha::kKeyNameSize] = {};
    const std::string_view entry = kelo::ha::kConfKeys[static_cast<std::size_t>(realKey)];
    if (realKey < kelo::ha::kFirstIndexedKey) {
        snprintf(name, sizeof name, "%.*s", static_cast<int>(entry.size()), entry.data());
    } else if (index >= 0 && index <= kelo::ha::kLastIndex) {
        snprintf(name, sizeof name, "%.*s%d", static_cast<int>(entry.size()), entry.data(), index);
    } else {
        HA_LOG_ERR("Failed to get the key of conf type %d, idx %d", key, index);
        return -1;
    }

    char value[kValueSize] = {};
    if (realKey == HA_CONF_COROSYNC_KEY) {
        // The cluster's secret stays in the persistent file: the cache lives in "/tmp".
        if (!ReadConfKey(name, value)) {
            return -1;
        }
    } else if (Cache cached = ReadCachedKey(name, value); cached != Cache::kAnswered) {
        if (!ReadConfKey(name, value)) {
            return -1;
        }
        // Someone else's file in the cache's place is replaced by root's own, not filled.
        if (cached == Cache::kForeign) {
            unlink(kelo::ha::kConfCachePath);
        }
        if (TLIBCFileSetKeyValue(kelo::ha::kConfCachePath, name, value, nullptr) < 0) {
            HA_LOG_ERR("Failed to set key");  // the value read stands
        }
    }
    snprintf(out, static_cast<std::size_t>(size), "%s", value);
    return 0;
}

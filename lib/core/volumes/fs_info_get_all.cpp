/*
 * Describes the listed mount points in one pass over the mount table, filling an array whose slots
 * run parallel to the paths. Each mount is matched to a slot by its directory; the options give
 * its state, statfs its sizes, and TypeCode its type. A path that is not mounted, cannot be
 * queried or has an unknown type leaves a null slot without failing the call, so callers must
 * check each slot; the return value counts the filled ones.
 */
#include <sys/vfs.h>
#include <syslog.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/errors/err_state.h"
#include "core/volumes/volume_internal.h"

namespace {

struct TypeByText {
    const char *text;
    int code;
};

// The mount type text decides first, for the file systems whose magic number says too little
// (ext4 shares ext2's, the FUSE ones share FUSE's).
constexpr TypeByText kTypesByText[] = {
    {"ext4", TLIB_FS_TYPE_EXT4},
    {"fuseblk.ntfs", TLIB_FS_TYPE_NTFS},
    {"fuse.ntfs", TLIB_FS_TYPE_NTFS},
    {"fuse.glusterfs", TLIB_FS_TYPE_GLUSTERFS},
    {"fuse.gvfsd-fuse", TLIB_FS_TYPE_GVFS},
    {"fuse.kelohbkpvfs", TLIB_FS_TYPE_HBKPVFS},
    {"fuse.kelodedup-fused", TLIB_FS_TYPE_DEDUP},
};

struct TypeByMagic {
    std::uint32_t magic;
    int code;
};

constexpr TypeByMagic kTypesByMagic[] = {
    {0x4d44, TLIB_FS_TYPE_FAT},       {0xef53, TLIB_FS_TYPE_EXT3},
    {0x01021994, TLIB_FS_TYPE_EXT3},  {0x9123683e, TLIB_FS_TYPE_BTRFS},
    {0x5346544e, TLIB_FS_TYPE_NTFS},  {0xff534d42, TLIB_FS_TYPE_CIFS},
    {0xfe534d42, TLIB_FS_TYPE_CIFS},  {0x482b, TLIB_FS_TYPE_HFSPLUS},
    {0x9660, TLIB_FS_TYPE_ISO9660},   {0x15013346, TLIB_FS_TYPE_UDF},
    {0x24051905, TLIB_FS_TYPE_UBIFS}, {0x61756673, TLIB_FS_TYPE_AUFS},
    {0x6969, TLIB_FS_TYPE_NFS},       {0x2011bab0, TLIB_FS_TYPE_EXFAT},
};

// The type code of a mount, or -1 when neither its type text nor its magic number is known.
int TypeCode(const char *mountType, std::uint32_t magic) {
    // The whole text must match: "ext4" is settled here, while "ext3" with magic 0xef53 falls
    // through to the second table.
    for (const TypeByText &type : kTypesByText) {
        if (std::strcmp(type.text, mountType) == 0) {
            return type.code;
        }
    }
    for (const TypeByMagic &type : kTypesByMagic) {
        if (type.magic == magic) {
            return type.code;
        }
    }
    return -1;
}

bool IsReadOnly(const char *options) {
    // The kernel puts "ro" or "rw" first in the options, so only the start is tested:
    // "rw,errors=remount-ro" is still writable. The word "corrupt" counts wherever it stands.
    return std::strncmp(options, "ro", 2) == 0 || std::strstr(options, "corrupt") != nullptr;
}

// The result array until it is handed over: released with every record on a failure.
class RecordArray {
  public:
    // A count of zero still allocates one pointer, since calloc(0) may return null and would pass
    // for exhausted memory. The zeroed slots let the destructor run over a partly filled array.
    explicit RecordArray(int count)
        : count_(count),
          records_(static_cast<FS_INFO **>(
              std::calloc(static_cast<std::size_t>(count > 0 ? count : 1), sizeof(FS_INFO *)))) {}
    // A copy would free the same records twice.
    RecordArray(const RecordArray &) = delete;
    RecordArray &operator=(const RecordArray &) = delete;
    ~RecordArray() {
        if (records_ != nullptr) {
            for (int i = 0; i < count_; ++i) {
                TLIBCFsInfoFree(records_[i]);
            }
            std::free(records_);
        }
    }
    explicit operator bool() const { return records_ != nullptr; }
    FS_INFO *&operator[](int index) { return records_[index]; }
    // Clearing the member makes the destructor skip what the caller now owns.
    FS_INFO **release() {
        FS_INFO **records = records_;
        records_ = nullptr;
        return records;
    }

  private:
    int count_;
    FS_INFO **records_;
};

}  // namespace

extern "C" int FSInfoGetAll(const TLIBSzList *paths, FS_INFO ***array) {
    // Cleared before the argument checks, so that a null array marks failure on each error path;
    // TLIBCFsInfoGet relies on this.
    if (array != nullptr) {
        *array = nullptr;
    }
    if (paths == nullptr || array == nullptr) {
        syslog(LOG_ERR, "%s:%d null input found in FSInfoGetAll()", __FILE_NAME__, __LINE__);
        return -1;
    }
    kelo::MountTable table;
    if (!table.Open()) {
        syslog(LOG_ERR, "%s:%d Failed to open /proc/mounts, errno=%m", __FILE_NAME__, __LINE__);
        return -1;
    }
    const int count = paths->count;
    RecordArray records(count);
    if (!records) {
        syslog(LOG_ERR, "%s:%d Failed to calloc for FS_INFO pointer array", __FILE_NAME__,
               __LINE__);
        KELO_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    int found = 0;
    int cursor = 0;  // callers list paths in mount order, so the next match is usually here
    while (const mntent *mount = table.Next()) {
        // Skipped before the matching, so that such a mount cannot take the slot of another one on
        // the same directory.
        if (std::strcmp(mount->mnt_type, kelo::kUnionMountType) == 0) {
            continue;
        }
        int slot = -1;
        // The search starts at the last matched slot and wraps round: with count 3 and cursor 2 it
        // tries 2, 0, 1. Filled slots are passed over, so the first accepted mount of a directory
        // is kept, and a path listed twice needs two mounts to fill both slots. An empty list
        // never reaches the modulo.
        for (int i = 0; i < count; ++i) {
            int index = (cursor + i) % count;
            if (records[index] == nullptr &&
                std::strcmp(paths->items[index], mount->mnt_dir) == 0) {
                slot = index;
                break;
            }
        }
        if (slot < 0) {
            continue;
        }
        cursor = slot;
        const char *path = paths->items[slot];
        kelo::FsInfoPtr info(static_cast<FS_INFO *>(std::calloc(1, sizeof(FS_INFO))));
        if (!info) {
            syslog(LOG_ERR, "%s:%d Failed to calloc for %s", __FILE_NAME__, __LINE__, path);
            KELO_ERR_SET(ERR_OUT_OF_MEMORY);
            return -1;
        }
        kelo::CopyCut(info->mountPoint, path);
        kelo::CopyCut(info->device, mount->mnt_fsname);
        info->state = IsReadOnly(mount->mnt_opts) ? TLIB_FS_STATE_RO : TLIB_FS_STATE_RW;
        struct statfs st {};
        if (statfs(path, &st) != 0) {
            syslog(LOG_ERR, "%s:%d Failed to statfs %s", __FILE_NAME__, __LINE__, path);
            // The record is dropped and the slot stays null, so a later mount on the same
            // directory can still fill it.
            continue;
        }
        // f_type may be a signed type of 32 or 64 bits; narrowing it to 32 unsigned bits lets
        // magics with the top bit set, such as 0xff534d42, match either way.
        int type = TypeCode(mount->mnt_type, static_cast<std::uint32_t>(st.f_type));
        if (type < 0) {
            continue;
        }
        info->fsType = type;
        // Widened before multiplying: 4096 times 2,000,000 blocks is 8,192,000,000, more than 32
        // bits hold.
        const auto blockSize = static_cast<std::uint64_t>(st.f_bsize);
        info->availBytes = blockSize * st.f_bavail;
        info->totalBytes = blockSize * st.f_blocks;
        info->freeInodes = st.f_ffree;
        info->totalInodes = st.f_files;
        // Ownership moves to the array only once the record is complete.
        records[slot] = info.release();
        ++found;
    }
    *array = records.release();
    return found;
}

// Internal to the core library: the volume table reader behind TLIBCVolumeTableEnum, the
// location filter of the volume enumerations and the mount table reader shared by the
// file-system operations.
#ifndef KELO_CORE_VOLUME_INTERNAL_H
#define KELO_CORE_VOLUME_INTERNAL_H

#include <mntent.h>

#include <cstddef>
#include <cstring>
#include <memory>

#include "core/core.h"
#include "core/owners.h"

namespace kelo {

// The kernel's mount table, as every file-system operation reads it.
inline constexpr char kMountTablePath[] = "/proc/mounts";
// Mounts of this type are union views over other file systems and are never reported.
inline constexpr char kUnionMountType[] = "aufs";

// Reads the volume table at path as TLIBCVolumeTableEnum reads TLIB_VOLTAB_PATH: 0 (a path
// that is not a regular file leaves *entries untouched), or -1.
[[nodiscard]] int ReadVolumeTable(const char *path, VolTabEntry **entries,
                                  const TLIBVolTabFilter *filter);

// The filter of the volume enumerations: keeps the entries whose location shares a bit with
// the int mask that argument points to.
inline int LocationFilter(const VolTabEntry *entry, void *argument) {
    if (entry == nullptr || argument == nullptr) {
        return TLIB_VOLTAB_FILTER_ABORT;
    }
    int wanted = *static_cast<const int *>(argument);
    return (entry->location & wanted) == 0 ? TLIB_VOLTAB_FILTER_SKIP : TLIB_VOLTAB_FILTER_KEEP;
}

// Releases table entries when it goes out of scope, unless handed on.
struct VolTabChainDeleter {
    void operator()(VolTabEntry *entries) const noexcept { TLIBCVolumeTableFree(entries); }
};
using VolTabChain = std::unique_ptr<VolTabEntry, VolTabChainDeleter>;

struct VolInfoChainDeleter {
    void operator()(VolInfo *chain) const noexcept { TLIBCVolInfoListFree(chain); }
};
using VolInfoChain = std::unique_ptr<VolInfo, VolInfoChainDeleter>;

struct FsInfoDeleter {
    void operator()(FS_INFO *info) const noexcept { TLIBCFsInfoFree(info); }
};
using FsInfoPtr = std::unique_ptr<FS_INFO, FsInfoDeleter>;

// Owns a string list that operations may reallocate through its address.
class SzListOwner {
  public:
    explicit SzListOwner(TLIBSzList *list) : list_(list) {}
    SzListOwner(const SzListOwner &) = delete;
    SzListOwner &operator=(const SzListOwner &) = delete;
    ~SzListOwner() { TLIBCSzListFree(list_); }

    TLIBSzList *get() const { return list_; }
    TLIBSzList **address() { return &list_; }
    explicit operator bool() const { return list_ != nullptr; }

  private:
    TLIBSzList *list_;
};

// Copies text into a fixed field, cut to the field with its terminating zero.
template <std::size_t N>
void CopyCut(char (&field)[N], const char *text) {
    std::size_t length = strnlen(text, N - 1);
    std::memcpy(field, text, length);
    field[length] = '\0';
}

// Entries of the mount table in order, with the kernel's escapes ("\040") decoded. A line
// longer than the buffer is cut there and the rest of it skipped, as getmntent does.
class MountTable {
  public:
    [[nodiscard]] bool Open() {
        file_.reset(setmntent(kMountTablePath, "re"));
        return static_cast<bool>(file_);
    }
    // The next entry, valid until the following call; null at the end.
    const mntent *Next() { return getmntent_r(file_.get(), &entry_, buffer_, kBufferSize); }

  private:
    // Room for the longest mount point and device the kernel prints, and long options.
    static constexpr int kBufferSize = 3 * 4096;
    UniqueFile file_;  // setmntent gives a stdio stream; fclose is what endmntent does
    mntent entry_{};
    char buffer_[kBufferSize];
};

}  // namespace kelo

#endif

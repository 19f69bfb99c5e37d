#include "updater/boot/unclean_medium.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/owners.h"
#include "updater/base/log.h"
#include "updater/base/run_command.h"

namespace {

constexpr std::size_t kSuperblock = 1024;
constexpr std::size_t kHead = 2048;  // the boot sector and the ext superblock
constexpr std::uint16_t kExtMagic = 0xEF53;
constexpr std::uint16_t kExtValid = 0x0001;
constexpr std::uint16_t kExtErrors = 0x0002;
constexpr std::uint32_t kExtHasJournal = 0x0004;
constexpr unsigned char kVfatDirty = 0x01;
// The checker's output kept in the log: enough to see what it mended.
constexpr std::size_t kLoggedLines = 40;

std::uint32_t Le(const unsigned char *at, std::size_t bytes) {
    std::uint32_t value = 0;
    for (std::size_t i = bytes; i-- > 0;) {
        value = value << 8 | at[i];
    }
    return value;
}

MediumState ExtState(const unsigned char *sb) {
    const std::uint16_t state = static_cast<std::uint16_t>(Le(sb + 58, 2));
    // A journal puts the metadata back in order at the next mount: only its error mark counts.
    const bool journal = (Le(sb + 92, 4) & kExtHasJournal) != 0;
    return {MediumKind::Ext, (state & kExtErrors) != 0 || (!journal && (state & kExtValid) == 0)};
}

MediumState VfatState(const unsigned char *boot) {
    const std::uint32_t sectorSize = Le(boot + 11, 2);
    const bool sized =
        sectorSize == 512 || sectorSize == 1024 || sectorSize == 2048 || sectorSize == 4096;
    if (boot[510] != 0x55 || boot[511] != 0xAA || !sized || boot[16] == 0) {
        return {};
    }
    // The state byte sits before the extended boot signature, where the FAT32 fields move it.
    const bool fat32 = Le(boot + 22, 2) == 0;
    const std::size_t state = fat32 ? 0x41 : 0x25;
    if (boot[state + 1] != 0x28 && boot[state + 1] != 0x29) {
        return {};
    }
    return {MediumKind::Vfat, (boot[state] & kVfatDirty) != 0};
}

// A mounted block device is claimed by its file system, also when the mount was detached or
// made in another namespace, and refuses an exclusive open.
bool InUse(const char *device) {
    kelo::UniqueFd fd(open(device, O_RDONLY | O_EXCL | O_CLOEXEC));
    return !fd && errno == EBUSY;
}

void LogOutput(const std::string &text) {
    std::size_t begin = 0, lines = 0;
    while (begin < text.size() && lines < kLoggedLines) {
        std::size_t end = text.find('\n', begin);
        end = end == std::string::npos ? text.size() : end;
        if (end > begin) {
            UPDT_LOG_ERR("  %s", text.substr(begin, end - begin).c_str());
            ++lines;
        }
        begin = end + 1;
    }
}

}  // namespace

MediumState UPDTMediumState(const char *device) {
    kelo::UniqueFd fd(open(device, O_RDONLY | O_CLOEXEC));
    unsigned char head[kHead];
    if (!fd || pread(fd.get(), head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) {
        return {};
    }
    if (Le(head + kSuperblock + 56, 2) == kExtMagic) {
        return ExtState(head + kSuperblock);
    }
    return VfatState(head);
}

int UPDTRepairUncleanMedium(const char *device) {
    const MediumState state = UPDTMediumState(device);
    if (!state.unclean || InUse(device)) {
        return 0;
    }
    const bool ext = state.kind == MediumKind::Ext;
    // ext2's preen stops at what it will not decide alone (an inode no directory names, the
    // leftover of a temporary file whose name was lost): every answer is yes, as nothing of a
    // boot medium is kept that its backup and its list do not already cover.
    const std::vector<std::string> repair =
        ext ? std::vector<std::string>{"/sbin/e2fsck", "-f", "-y", device}
            : std::vector<std::string>{"/sbin/fsck.vfat", "-a", device};
    const std::vector<std::string> check =
        ext ? std::vector<std::string>{"/sbin/e2fsck", "-f", "-n", device}
            : std::vector<std::string>{"/sbin/fsck.vfat", "-n", device};
    UPDT_LOG_ERR("%s was left mounted (a power cut?): repair it before any write [%s]", device,
                 UPDTCommandText(repair).c_str());
    std::string said;
    // The repair's own status mixes "mended" with "left errors": the full check after it
    // is the verdict.
    (void)UPDTRunCommand(repair, &said, CommandLog::None);
    LogOutput(said);
    if (UPDTRunCommand(check, &said, CommandLog::None) != 0 || UPDTMediumState(device).unclean) {
        UPDT_LOG_ERR("%s is not clean after its repair: nothing is written to it [%s]", device,
                     UPDTCommandText(check).c_str());
        LogOutput(said);
        return -1;
    }
    UPDT_LOG_ERR("%s repaired", device);
    return 0;
}

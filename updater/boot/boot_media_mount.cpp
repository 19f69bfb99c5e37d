#include "updater/boot/boot_media_mount.h"

#include <unistd.h>

#include "updater/boot/boot_media.h"

bool BootMediaMount::Mount() {
    if (held_) {
        return true;
    }
    int rc = partition_ == Partition::Boot ? KELOBootPartitionMount() : KELOFactoryPartitionMount();
    held_ = rc == 0;
    return held_;
}

void BootMediaMount::Unmount() {
    if (!held_) {
        return;
    }
    held_ = false;
    if (partition_ == Partition::Boot) {
        KELOBootPartitionUnmount();
    } else {
        KELOFactoryPartitionUnmount();
    }
}

BootMediaMount::Remounted BootMediaMount::Remount(unsigned pauseSeconds) {
    Unmount();
    if (KELOBootMountPointInUse(kBootMountPoint)) {
        // Busy: the old mount stayed, and the unmount gave the lock back all the same. The
        // mount is still this owner's to take off, under the lock again.
        (void)KELOBootSemWait();
        held_ = true;
        return Remounted::StillMounted;
    }
    if (pauseSeconds > 0) {
        sleep(pauseSeconds);
    }
    return Mount() ? Remounted::Fresh : Remounted::NotMounted;
}

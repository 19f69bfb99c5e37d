// The boot or factory partition mounted at "/tmp/bootmnt" under the boot-media lock, owned
// for a scope: the owner that mounted it unmounts it and gives the lock back on every path
// out of that scope, and never unmounts what it did not mount.
#ifndef UPDATER_BOOT_BOOT_MEDIA_MOUNT_H
#define UPDATER_BOOT_BOOT_MEDIA_MOUNT_H

class BootMediaMount {
  public:
    enum class Partition { Boot, Factory };

    explicit BootMediaMount(Partition partition = Partition::Boot) : partition_(partition) {}
    BootMediaMount(const BootMediaMount &) = delete;
    BootMediaMount &operator=(const BootMediaMount &) = delete;
    ~BootMediaMount() { Unmount(); }

    // Takes the lock and mounts the partition: true when mounted. A failed mount leaves
    // nothing held. An owner that holds the mount keeps it as it is: taking the lock a
    // second time would block for ever.
    [[nodiscard]] bool Mount();
    // Unmounts and gives the lock back when this owner holds the mount; otherwise touches
    // nothing, so whatever another party mounted at "/tmp/bootmnt" stays.
    void Unmount();
    enum class Remounted {
        Fresh,         // unmounted and mounted again
        StillMounted,  // the unmount did not take effect: the old mount is still held
        NotMounted,    // unmounted, but the mount again failed: nothing held
    };
    // Unmounts, pauses, and mounts again, so what is read next comes from the medium and
    // not from what the mount cached. A mount that will not come off is never stacked on.
    [[nodiscard]] Remounted Remount(unsigned pauseSeconds = 0);
    bool Held() const { return held_; }

  private:
    Partition partition_;
    bool held_ = false;
};

#endif

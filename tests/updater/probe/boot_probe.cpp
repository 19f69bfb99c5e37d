// boot_probe: drives the boot-media lock, mounts and checksum lists inside a simulated
// appliance and prints what each step returned.
//   boot_probe seq OP...            OP: mount unmount fmount funmount list
//                                   hold:SECONDS (mount, sleep, unmount, printing times)
//                                   die (take the lock and get killed holding it)
//                                   lend:SECONDS (a holder in the background takes the
//                                   lock, waiting up to 3 seconds for it, and keeps it for
//                                   SECONDS; it appends "holder takes the lock" or "holder
//                                   could not take the lock", then "holder gives the lock
//                                   back", to the file named by CALL_RECORDER_FILE; this
//                                   probe returns once the holder has the lock or gave up)
//                                   flag:PATH (the install flag becomes a link to PATH)
//                                   sem (the boot-media semaphore's value now: "sem=N", or
//                                   "sem=none" before anyone created it)
//                                   own own-factory (an owner mounts; prints 1 or 0)
//                                   own-mount own-unmount own-remount (the owner again)
//                                   disown (the owner's scope ends)
//                                   names:DIR (DIR's entries, sorted, on one line)
//   boot_probe cksum-check DIR...   prints 0x%04X per directory
//   boot_probe sample PATH POS      prints "rc position sum size"
//   boot_probe write-list PATH      prints the result
//   boot_probe factory-verify FLAGS
//   boot_probe hw-version SIZE      prints "rc [text]"
//   boot_probe sys-device SIZE      prints "rc [text]"
//   boot_probe remove NAME          prints the result
//   boot_probe plant-on-open FILE PATH TEXT
//                                   holds a lease on FILE, prints "ready"; when another
//                                   process opens FILE, replaces PATH (a pattern, taken as
//                                   the first name it matches then) by a file holding TEXT
//                                   before that open returns, then prints "planted"
#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <signal.h>
#include <sys/sem.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "updater/boot/boot_media.h"
#include "updater/boot/boot_media_mount.h"
#include "updater/boot/checksum.h"

namespace {

long long NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void AppendLine(const char *path, const std::string &line) {
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        std::string text = line + "\n";
        (void)!write(fd, text.data(), text.size());
        close(fd);
    }
}

// The holder's lock is the semaphore alone, with the undo the real writers use: the kernel
// gives it back when the holder exits.
int Lend(unsigned seconds) {
    const char *record = getenv("CALL_RECORDER_FILE");
    if (record == nullptr) {
        fprintf(stderr, "lend: no CALL_RECORDER_FILE\n");
        return 2;
    }
    int ready[2];
    if (pipe(ready) != 0) {
        return 2;
    }
    pid_t pid = fork();
    if (pid < 0) {
        return 2;
    }
    if (pid == 0) {
        close(ready[0]);
        int semId = semget(kBootSemKey, 1, 0);
        sembuf take{};
        take.sem_op = -1;
        take.sem_flg = SEM_UNDO;
        const timespec limit = {3, 0};
        bool taken = semId >= 0 && semtimedop(semId, &take, 1, &limit) == 0;
        AppendLine(record, taken ? "holder takes the lock" : "holder could not take the lock");
        close(ready[1]);
        if (taken) {
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            AppendLine(record, "holder gives the lock back");
        }
        _exit(0);
    }
    close(ready[1]);
    char byte;
    while (read(ready[0], &byte, 1) < 0 && errno == EINTR) {
    }
    close(ready[0]);
    return 0;
}

int Seq(int argc, char **argv) {
    std::optional<BootMediaMount> owner;
    for (int i = 2; i < argc; ++i) {
        std::string op = argv[i];
        if (op == "own" || op == "own-factory") {
            owner.emplace(op == "own" ? BootMediaMount::Partition::Boot
                                      : BootMediaMount::Partition::Factory);
            printf("%d\n", owner->Mount() ? 1 : 0);
        } else if (op == "own-mount") {
            printf("%d\n", owner->Mount() ? 1 : 0);
        } else if (op == "own-unmount") {
            owner->Unmount();
            printf("unmounted\n");
        } else if (op == "own-remount") {
            // 1 mounted afresh, 2 the old mount would not come off, 0 not mounted.
            switch (owner->Remount()) {
                case BootMediaMount::Remounted::Fresh:
                    printf("1\n");
                    break;
                case BootMediaMount::Remounted::StillMounted:
                    printf("2\n");
                    break;
                case BootMediaMount::Remounted::NotMounted:
                    printf("0\n");
                    break;
            }
        } else if (op == "disown") {
            owner.reset();
            printf("disowned\n");
        } else if (op == "mount") {
            printf("%d\n", KELOBootPartitionMount());
        } else if (op == "unmount") {
            printf("%d\n", KELOBootPartitionUnmount());
        } else if (op == "fmount") {
            printf("%d\n", KELOFactoryPartitionMount());
        } else if (op == "funmount") {
            printf("%d\n", KELOFactoryPartitionUnmount());
        } else if (op == "list") {
            DIR *dir = opendir(kBootMountPoint);
            while (dir != nullptr && readdir(dir) != nullptr) {
            }
            printf("%s\n", dir != nullptr ? "listed" : "no directory");
            if (dir != nullptr) {
                closedir(dir);
            }
        } else if (op.rfind("names:", 0) == 0) {
            std::vector<std::string> names;
            if (DIR *dir = opendir(op.c_str() + 6); dir != nullptr) {
                while (const dirent *entry = readdir(dir)) {
                    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
                        names.emplace_back(entry->d_name);
                    }
                }
                closedir(dir);
            }
            std::sort(names.begin(), names.end());
            std::string line;
            for (const auto &name : names) {
                line += (line.empty() ? "" : " ") + name;
            }
            printf("%s\n", line.c_str());
        } else if (op.rfind("hold:", 0) == 0) {
            int rc = KELOBootPartitionMount();
            printf("acquired %lld %d\n", NowNs(), rc);
            fflush(stdout);
            std::this_thread::sleep_for(std::chrono::seconds(atoi(op.c_str() + 5)));
            printf("released %lld %d\n", NowNs(), KELOBootPartitionUnmount());
        } else if (op.rfind("flag:", 0) == 0) {
            unlink(kInstallFlagPath);
            printf("%d\n", symlink(op.c_str() + 5, kInstallFlagPath));
        } else if (op == "sem") {
            // Read while this process is alive: its exit would undo what it still holds.
            int semId = semget(kBootSemKey, 1, 0);
            if (semId < 0) {
                printf("sem=none\n");
            } else {
                printf("sem=%d\n", semctl(semId, 0, GETVAL));
            }
        } else if (op.rfind("lend:", 0) == 0) {
            if (int rc = Lend(static_cast<unsigned>(atoi(op.c_str() + 5))); rc != 0) {
                return rc;
            }
        } else if (op == "die") {
            printf("%d\n", KELOBootSemWait());
            fflush(stdout);
            kill(getpid(), SIGKILL);
        } else {
            fprintf(stderr, "unknown op %s\n", op.c_str());
            return 2;
        }
        fflush(stdout);
    }
    return 0;
}

// A write lease holds back every other opener of the file until it is given up: the one
// moment between two steps of a reader that a test can act in without racing it.
int PlantOnOpen(const char *file, const char *path, const std::string &text) {
    sigset_t leaseBreak;
    sigemptyset(&leaseBreak);
    sigaddset(&leaseBreak, SIGIO);
    sigprocmask(SIG_BLOCK, &leaseBreak, nullptr);
    int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
        perror("lease");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    const timespec timeout = {30, 0};
    if (sigtimedwait(&leaseBreak, nullptr, &timeout) != SIGIO) {
        perror("no opener");
        return 1;
    }
    glob_t found{};
    if (glob(path, 0, nullptr, &found) == 0 && found.gl_pathc > 0) {
        path = found.gl_pathv[0];
    }
    unlink(path);
    int planted = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    globfree(&found);
    bool written = planted >= 0 &&
                   write(planted, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (planted >= 0) {
        close(planted);
    }
    fcntl(fd, F_SETLEASE, F_UNLCK);
    close(fd);
    printf("%s\n", written ? "planted" : "not planted");
    return written ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        return 2;
    }
    std::string cmd = argv[1];
    if (cmd == "seq") {
        return Seq(argc, argv);
    }
    if (cmd == "cksum-check") {
        for (int i = 2; i < argc; ++i) {
            printf("0x%04X\n", CksumCheckDir(argv[i]));
        }
        return 0;
    }
    if (cmd == "sample" && argc == 4) {
        long position = atol(argv[3]), sum = 0, size = 0;
        int rc = CksumFileSample(argv[2], &position, &sum, &size);
        printf("0x%04X %ld %ld %ld\n", rc, position, sum, size);
        return 0;
    }
    if (cmd == "write-list" && argc == 3) {
        printf("%d\n", UPDTWriteChecksumList(argv[2]));
        return 0;
    }
    if (cmd == "factory-verify" && argc == 3) {
        printf("%d\n", KELOFactoryVerifyPatch(atoi(argv[2])));
        return 0;
    }
    if ((cmd == "hw-version" || cmd == "sys-device") && argc == 3) {
        std::size_t size = static_cast<std::size_t>(atoi(argv[2]));
        char buffer[256];
        memset(buffer, '#', sizeof buffer);
        buffer[sizeof buffer - 1] = '\0';
        int rc = cmd == "hw-version" ? KELOHWVersionGet(size ? buffer : nullptr, size)
                                     : DiskSysDevicePathGet(buffer, size);
        printf("%d [%s]\n", rc, buffer);
        return 0;
    }
    if (cmd == "remove" && argc == 3) {
        printf("%d\n", KELOBootRemoveFile(argv[2]));
        return 0;
    }
    if (cmd == "plant-on-open" && argc == 5) {
        return PlantOnOpen(argv[2], argv[3], argv[4]);
    }
    fprintf(stderr, "boot_probe: bad arguments\n");
    return 2;
}

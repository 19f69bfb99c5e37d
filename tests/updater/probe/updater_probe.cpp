// updater_probe: runs one operation of the updater and prints its result, for tests that
// run it inside a simulated appliance.
//   updater_probe progress LETTER VALUE
//   updater_probe status-file PATH TEXT wait|nowait     prints the result
//   updater_probe status-file-calls PATH TEXT wait|nowait
//                                      prints the result, the lock attempts (flock calls that
//                                      take) and the pauses between them: "RESULT flock=N
//                                      usleep=US,US,..."
//   updater_probe log TEXT|-null
//   updater_probe settings ARG...      runs the entry point on ARG..., then prints the status and
//                                      the run settings it left
//   updater_probe ignore-sigchld PROGRAM ARG...   runs PROGRAM with SIGCHLD ignored, as a
//                                      careless caller would hand it on
//   updater_probe detached PROGRAM ARG...   ties children to the run as the entry point does,
//                                      then starts PROGRAM detached (the core library's run
//                                      without waiting) and exits; prints the start's result
//   updater_probe partition N DISK     prints "SIZE START ID" of the partition table reader
//                                      (ID in hexadecimal; start and id as they were left)
//   updater_probe sufficient KB        prints the system partition check for an extract size
//   updater_probe vm-cluster OP        runs one VM-cluster operation and prints its result (the
//                                      two readers: "RESULT A B"); OP is member, upgrading,
//                                      versions, record, compatible, hard, soft, prepare,
//                                      shutdown, rollback, pre-hook or post-hook
//   updater_probe vm-cluster-as effective|all UID GID OP
//                                      as vm-cluster OP, after setting the effective ids (or
//                                      all three ids) to UID and GID; prints "RESULT euid=E
//                                      egid=G errno=N" with the ids and errno it was left with
#include <sys/file.h>
#include <sys/types.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/core.h"
#include "updater/checks/partition_table.h"
#include "updater/checks/vm_cluster.h"
#include "updater/driver/staging.h"
#include "updater/updater.h"

// The probe links with --wrap=flock and --wrap=usleep: every lock attempt and every pause of
// the updater's code passes through here, so a run can tell how often it tried and how long
// it asked to wait, without timing anything.
extern "C" int __real_flock(int fd, int operation);
extern "C" int __real_usleep(useconds_t microseconds);
namespace {
int g_takingFlocks = 0;
std::string g_pauses;
}  // namespace
extern "C" int __wrap_flock(int fd, int operation) {
    if ((operation & LOCK_UN) == 0) {
        ++g_takingFlocks;
    }
    return __real_flock(fd, operation);
}
extern "C" int __wrap_usleep(useconds_t microseconds) {
    g_pauses += (g_pauses.empty() ? "" : ",") + std::to_string(microseconds);
    return __real_usleep(microseconds);
}

namespace {

// One VM-cluster operation by name: false for an unknown name.
bool VmClusterOperation(const char *op, std::string *printed) {
    int result = 0;
    if (strcmp(op, "versions") == 0 || strcmp(op, "record") == 0) {
        int first = -7, second = -7;  // a reader that fails leaves them as they were
        result = op[0] == 'v' ? GetCurrentVersionNumbers(&first, &second)
                              : GetCompatibilityRecord(&first, &second);
        *printed =
            std::to_string(result) + " " + std::to_string(first) + " " + std::to_string(second);
        return true;
    }
    if (strcmp(op, "shutdown") == 0) {
        ShutdownClusterGuests();
        *printed = "done";
        return true;
    }
    const struct {
        const char *name;
        int (*run)();
    } operations[] = {
        {"member", IsVMClusterMember},
        {"upgrading", IsClusterIncompatibleUpgrading},
        {"compatible", CheckClusterCompatibleVersion},
        {"hard", VMClusterPreHardCheck},
        {"soft", VMClusterPreSoftCheck},
        {"prepare", VMClusterUpgradePrepare},
        {"rollback", RollbackVMClusterUpgradePrepare},
        {"pre-hook", PreHookVMClusterPrepare},
        {"post-hook", PostHookVMClusterRollback},
    };
    for (const auto &operation : operations) {
        if (strcmp(op, operation.name) == 0) {
            result = operation.run();
            *printed = std::to_string(result);
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 4 && strcmp(argv[1], "progress") == 0) {
        UPDTSetProgress(argv[2][0], atoi(argv[3]));
        return 0;
    }
    if (argc == 5 && strcmp(argv[1], "status-file") == 0) {
        printf("%d\n", UPDTWriteStatusFile(argv[2], argv[3], strcmp(argv[4], "wait") == 0));
        return 0;
    }
    if (argc == 5 && strcmp(argv[1], "status-file-calls") == 0) {
        int result = UPDTWriteStatusFile(argv[2], argv[3], strcmp(argv[4], "wait") == 0);
        printf("%d flock=%d usleep=%s\n", result, g_takingFlocks, g_pauses.c_str());
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "log") == 0) {
        UPDTWriteLog(strcmp(argv[2], "-null") == 0 ? nullptr : argv[2]);
        return 0;
    }
    if (argc >= 2 && strcmp(argv[1], "settings") == 0) {
        argv[1] = argv[0];  // the entry point's command line: the program, then ARG...
        int status = UPDTMain(argc - 1, argv + 1);
        printf("status=%d emmc=%d group=%d volume=%s\n", status, UPDTEmmcBoot, UPDTGroupUpdate,
               UPDTVolumePath);
        return 0;
    }
    if (argc >= 3 && strcmp(argv[1], "ignore-sigchld") == 0) {
        signal(SIGCHLD, SIG_IGN);
        execv(argv[2], argv + 2);
        perror("execv");
        return 127;
    }
    if (argc >= 3 && strcmp(argv[1], "detached") == 0) {
        if (UPDTTieChildrenToRun() != 0) {
            return 1;
        }
        printf("%d\n", TLIBCProcExecv(argv[2], argv + 2, 0));
        return 0;
    }
    if (argc == 4 && strcmp(argv[1], "partition") == 0) {
        std::uint64_t start = 1, id = 1;  // a reader that fails leaves them as they were
        long size = RCPartitionConfigs(atoi(argv[2]), argv[3], &start, &id);
        printf("%ld %llu %llx\n", size, static_cast<unsigned long long>(start),
               static_cast<unsigned long long>(id));
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "sufficient") == 0) {
        printf("%d\n", IsSystemPartitionSufficient(strtoll(argv[2], nullptr, 10)));
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "vm-cluster") == 0) {
        std::string printed;
        if (VmClusterOperation(argv[2], &printed)) {
            printf("%s\n", printed.c_str());
            return 0;
        }
    }
    if (argc == 6 && strcmp(argv[1], "vm-cluster-as") == 0) {
        auto uid = static_cast<uid_t>(atoi(argv[3]));
        auto gid = static_cast<gid_t>(atoi(argv[4]));
        bool all = strcmp(argv[2], "all") == 0;
        // Connected while still root: the log socket need not be writable by the ids below.
        openlog(nullptr, LOG_NDELAY, LOG_USER);
        // The group first: it could not change once the user is no longer root.
        if ((all ? setresgid(gid, gid, gid) : setresgid(-1, gid, -1)) != 0 ||
            (all ? setresuid(uid, uid, uid) : setresuid(-1, uid, -1)) != 0) {
            perror("setres");
            return 1;
        }
        std::string printed;
        if (VmClusterOperation(argv[5], &printed)) {
            int err = errno;
            printf("%s euid=%u egid=%u errno=%d\n", printed.c_str(), geteuid(), getegid(), err);
            // A process that gave up its ids cannot be inspected by the leak checker's exit
            // handler (it fails as a fatal error): leave without the exit handlers.
            fflush(stdout);
            _exit(0);
        }
    }
    fprintf(stderr,
            "usage: updater_probe progress|status-file|status-file-calls|log|settings|"
            "ignore-sigchld|partition|sufficient|vm-cluster|vm-cluster-as ...\n");
    return 2;
}

// keloexplain: why the last update run failed or was cut short, and what to do next.
//
//   keloexplain [--log FILE] [--syslog FILE] [--progress FILE] [--message FILE]
//               [--volume DIR] [--backup DIR] [--record FILE] [--boot DIR]
//
// By default it reads a running appliance: the update log, the syslog, the progress and
// message files, the backup directory and the update record on the volume, and the boot
// partition, mounted
// read-only at a private directory for the check (root only) unless --boot names a copy of
// its files. Files a customer sent are given by the flags. Exit status: 0 when the last run
// succeeded, 1 when it failed, was cut short or still runs, 2 for bad usage or nothing to read.
// The partition is mounted under the boot-media lock and given back on SIGINT, SIGTERM and
// SIGHUP too (read_only_boot.h); KELOEXPLAIN_PAUSE_MOUNTED=SECONDS makes the check wait while
// it has the partition mounted, for tests.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "core/core.h"
#include "failure_explanation.h"
#include "read_only_boot.h"
#include "updater/base/run_lock.h"
#include "updater/boot/boot_images.h"
#include "updater/boot/update_record.h"

namespace {

constexpr char kUpdateLog[] = "/var/log/keloupdate.log";
constexpr char kSyslog[] = "/var/log/messages";
constexpr char kProgress[] = "/tmp/update.progress";
constexpr char kMessage[] = "/tmp/update.message";
constexpr char kVolume[] = "/volume1";
constexpr char kBootDevice[] = "/dev/keloboot2";
constexpr std::size_t kMessageSize = 1024;

int Usage(FILE *to, int status) {
    fprintf(to,
            "usage: keloexplain [--log FILE] [--syslog FILE] [--progress FILE] [--message FILE]\n"
            "                   [--volume DIR] [--backup DIR] [--record FILE] [--boot DIR]\n"
            "  explains why the last update run failed or was cut short, and what to do next;\n"
            "  by default from a running appliance (the boot partition mounted read-only to\n"
            "  check it), otherwise from the files the flags name\n");
    return status;
}

std::optional<std::string> Slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The holder of the update lock, as the kernel lists it: the lock is never taken here, so a
// run that starts meanwhile is not refused because of this command.
std::optional<long> LockHolder() {
    struct stat lock {};
    if (stat(kRunLockFile, &lock) != 0) {
        return std::nullopt;
    }
    char device[64];
    snprintf(device, sizeof device, "%02x:%02x:%lu", major(lock.st_dev), minor(lock.st_dev),
             static_cast<unsigned long>(lock.st_ino));
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"
        std::istringstream words(line);
        std::string number, kind, mode, access, pid, where;
        if (words >> number >> kind >> mode >> access >> pid >> where && kind == "FLOCK" &&
            where == device) {
            return std::stol(pid);
        }
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char **argv) {
    std::map<std::string, std::string> given;
    const char *const known[] = {"--log",    "--syslog", "--progress", "--message",
                                 "--volume", "--backup", "--record",   "--boot"};
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--help" || flag == "-h") {
            return Usage(stdout, 0);
        }
        bool isKnown = false;
        for (const char *name : known) {
            isKnown = isKnown || flag == name;
        }
        if (!isKnown || i + 1 >= argc || given.count(flag) != 0) {
            return Usage(stderr, 2);
        }
        given[flag] = argv[++i];
    }
    auto path = [&](const std::string &flag, const std::string &fallback) {
        auto it = given.find(flag);
        return it == given.end() ? fallback : it->second;
    };

    explain::Evidence evidence;
    evidence.volume = path("--volume", kVolume);
    evidence.bootDevice = kBootDevice;
    evidence.updateLog = Slurp(path("--log", kUpdateLog));
    if (auto text = Slurp(path("--syslog", kSyslog))) {
        evidence.syslog = explain::UpdaterMessages(*text);
    }
    const std::string progressPath = path("--progress", kProgress);
    evidence.progress = Slurp(progressPath);
    const std::string messagePath = path("--message", kMessage);
    char message[kMessageSize] = {};
    if (access(messagePath.c_str(), R_OK) == 0) {
        evidence.message =
            TLIBCFileGetKeyValue(messagePath.c_str(), "extramsg", message, sizeof message, 0) > 0
                ? message
                : "";
    }
    if (!evidence.updateLog && !evidence.syslog && !evidence.progress) {
        fprintf(stderr, "keloexplain: nothing to read: no update log, syslog or progress file\n");
        return 2;
    }
    evidence.backup =
        explain::ReadDirectory(path("--backup", evidence.volume + "/" + kBootBackupDirName));
    evidence.recordPath = path("--record", evidence.volume + "/" + kUpdateRecordName);
    // On the appliance only root's own record counts, as for the updater; a copy a customer
    // sent is taken as it is.
    const bool live = given.count("--record") == 0 && given.count("--volume") == 0;
    UpdateRecord record;
    switch (UPDTReadUpdateRecordFile(evidence.recordPath, live, &record)) {
        case RecordRead::Read:
            evidence.record = record;
            break;
        case RecordRead::Unreadable:
            evidence.recordNote = evidence.recordPath +
                                  " is there but cannot be read as one: the next run stops "
                                  "with exit status 21 and keeps everything";
            break;
        case RecordRead::Absent:
            break;
    }
    // Only a live appliance's own progress file can belong to a run that still goes on.
    if (given.count("--progress") == 0) {
        evidence.runningPid = LockHolder();
    }

    if (given.count("--boot") != 0) {
        evidence.boot = explain::ReadDirectory(given["--boot"]);
    } else if (evidence.runningPid) {
        evidence.bootNote = "an update runs";
    } else if (geteuid() != 0) {
        evidence.bootNote = "mounting it needs root; or give a copy of its files with --boot DIR";
    } else {
        // Given back before anything is printed: a slow reader of the output must not keep
        // an update waiting for the boot media.
        std::string why;
        ReadOnlyBoot mounted(kBootDevice, &why);
        if (mounted.Mounted()) {
            evidence.boot = explain::ReadDirectory(mounted.Dir());
            evidence.boot->path = kBootDevice;
        } else {
            evidence.bootNote = why;
        }
    }
    explain::Explanation explanation = explain::Explain(evidence);
    fputs(explanation.text.c_str(), stdout);
    return explanation.outcome == explain::Explanation::Outcome::Succeeded ? 0 : 1;
}

// The virtual appliance's side inside the machine: the work directory the host packed is
// unpacked into the guest's tmpfs at the same path, the disks are found by their serials
// (a logged one behind the kernel's write log), and the run is the same code as on the host.
// What the run left travels back packed the same way.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "appliance_impl.h"
#include "host_exec.h"
#include "vm_guest.h"
#include "vm_issue_trace.h"
#include "vm_plan.h"

namespace fs = std::filesystem;

namespace kelosim {

using namespace detail;

namespace {

// Values in sysfs often end in a newline, which would spoil comparisons and paths. A file that
// gives no content counts as empty.
std::string Trimmed(const std::string &path) {
    std::string text = ReadWhole(path).value_or("");
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// "/sys/block/vdX" of the disk QEMU gave this serial.
std::string DiskBySerial(const std::string &serial) {
    for (const auto &entry : fs::directory_iterator("/sys/block")) {
        if (Trimmed(entry.path() / "serial") == serial) {
            return entry.path();
        }
    }
    throw std::runtime_error("kelosim: no disk with serial " + serial + " in the machine");
}

// The dev file holds "MAJOR:MINOR": "253:1" becomes makedev(253, 1).
dev_t NumberOf(const std::string &sysDir) {
    std::string text = Trimmed(sysDir + "/dev");
    std::size_t colon = text.find(':');
    if (colon == std::string::npos) {
        throw std::runtime_error("kelosim: no device number in " + sysDir);
    }
    return makedev(std::stoul(text.substr(0, colon)), std::stoul(text.substr(colon + 1)));
}

// Creating, marking and removing a log all use this name, so they must all get it from here.
std::string LogTarget(const std::string &name) {
    return "kelolog-" + name;
}

// The device behind the kernel's write log: every write, flush and mark of the run, in the
// order the disk completed them, lands on the disk "log-<name>".
dev_t UnderWriteLog(const std::string &name, const std::string &sysDir) {
    std::string data = "/dev/" + fs::path(sysDir).filename().string();
    std::string log = "/dev/" + fs::path(DiskBySerial("log-" + name)).filename().string();
    // sysfs gives the size in 512-byte sectors, the unit of device-mapper tables, so it goes in
    // unchanged.
    std::string sectors = Trimmed(sysDir + "/size");
    RunHostTool({"/usr/sbin/dmsetup", "create", LogTarget(name), "--noudevsync", "--table",
                 "0 " + sectors + " log-writes " + data + " " + log});
    struct stat st {};
    // st_rdev is the number of the device the node stands for; st_dev would be that of the file
    // system holding the node.
    if (stat(("/dev/mapper/" + LogTarget(name)).c_str(), &st) != 0) {
        throw Fail("the write log of " + name);
    }
    return st.st_rdev;
}

// Partition 2 of /sys/block/vda is found at /sys/block/vda/vda2. For a logged device the number is
// the write log's, so whatever uses the node made from it passes through the log.
dev_t GuestDevice(const VmDevice &d) {
    std::string sysDir = DiskBySerial(d.disk);
    if (d.partition != 0) {
        sysDir += "/" + fs::path(sysDir).filename().string() + std::to_string(d.partition);
    }
    return d.logged ? UnderWriteLog(d.name, sysDir) : NumberOf(sysDir);
}

}  // namespace

// The order matters: the state is unpacked before the plan's devices are made, the logs exist
// before the trace that filters on their numbers, and after the command the trace is saved before
// the logs are removed and the result is packed.
void GuestRun(const std::string &work) {
    Appliance::Impl im;
    im.work = work;
    std::string xfer = work + "/vm/xfer";
    std::vector<std::string> unpack = StateTar(work);
    unpack.insert(unpack.end(), {"-xpf", xfer + "/state.tar"});
    RunHostTool(unpack);
    VmPlan plan = DecodePlan(ReadWhole(xfer + "/plan").value_or(""));
    im.layout.hostname = plan.hostname;
    im.layout.hostBinds = plan.hostBinds;
    for (const auto &[name, value] : plan.simEnv) {
        setenv(name.c_str(), value.c_str(), 1);
    }
    // Makes libdevmapper manage the nodes itself instead of leaving them to udev. UnderWriteLog
    // looks for its node right after dmsetup, so this must be set before the device loop.
    setenv("DM_DISABLE_UDEV", "1", 1);
    fs::create_directories(im.W("nodes"));
    fs::create_directories(im.W("mnt"));
    fs::create_directories(im.W("root"));
    std::vector<std::string> logged;
    std::vector<std::pair<std::string, dev_t>> traced;
    for (const auto &d : plan.devices) {
        Appliance::Impl::Device dev;
        dev.name = d.name;
        dev.fsType = d.fsType;
        dev.sizeMiB = d.sizeMiB;
        dev.block = d.block;
        dev.mountPoint = d.mountPoint;
        dev.readOnly = d.readOnly;
        dev.disk = d.disk;
        dev.partition = d.partition;
        // A device without a block disk gets no number or node, but stays in the list with its
        // mount settings.
        if (dev.block) {
            dev.number = GuestDevice(d);
            dev.hostNode = im.W("nodes/" + dev.name);
            MakeNode(dev.hostNode, S_IFBLK, dev.number);
        }
        // dev.number is already the write log's here, so the trace follows what is given to the
        // log and not to the disk below it.
        if (d.logged) {
            logged.push_back(LogTarget(d.name));
            traced.emplace_back(d.name, dev.number);
        }
        im.devices.push_back(dev);
    }
    if (!logged.empty()) {
        im.logControl = NumberOf("/sys/class/misc/device-mapper");
        std::string names;
        for (const auto &name : logged) {
            names += (names.empty() ? "" : ",") + name;
        }
        // Two logged devices a and b give "kelolog-a,kelolog-b". It has to be in the options
        // before RunCommand gets them.
        plan.options.env["CALL_RECORDER_MARK_LOGS"] = names;
    }
    std::optional<IssueTrace> issues;
    if (!traced.empty()) {
        issues.emplace(im.W("tracefs"), traced);
        im.issueMarks = issues->Marker();
    }
    unlink(im.W("devlog").c_str());
    im.CreateSyslogSocket();
    std::string flag = im.W("kernel/kelo_install_flag");
    struct stat st {};
    // lstat does not follow a link, so only a real FIFO is opened. Opening it for both reading and
    // writing succeeds at once on Linux, without a peer, and keeps a reader and a writer present.
    if (lstat(flag.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
        im.installFlag.reset(open(flag.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    }

    RunResult result;
    im.RunCommand(plan.argv, plan.options, result);
    // From here on the outcome goes into files that RunVirtual reads back under the same names;
    // for timed-out the file's existence is the whole message.
    WriteWhole(im.W("state/syslog"), EncodeSyslog(result.syslog), 0600);
    WriteWhole(im.W("state/install-flag"), result.installFlagWrites, 0600);
    if (result.timedOut) {
        WriteWhole(im.W("state/timed-out"), "", 0600);
    }
    // Pushes out what the command left in the page cache while the trace and the logs still record
    // it.
    sync();
    if (issues) {
        issues->Save(xfer + "/issue-trace");
    }
    // dmsetup refuses to remove a device that is in use, so nothing may still hold these open.
    for (const auto &name : logged) {
        RunHostTool({"/usr/sbin/dmsetup", "remove", "--noudevsync", name});
    }
    // The host takes a missing result.tar as a failed run, so this comes last, when the state
    // files are complete.
    std::vector<std::string> pack = StateTar(work);
    pack.insert(pack.end(), {"-cpf", xfer + "/result.tar", "upper", "owork", "tmp", "run", "kernel",
                             "after", "state", "sim"});
    RunHostTool(pack);
}

}  // namespace kelosim

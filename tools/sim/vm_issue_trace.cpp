/*
 * Records, through the kernel's tracefs, the block requests queued to the given disks and saves
 * them with the disks' names. The constructor mounts tracefs, sets the filter and starts tracing;
 * Save stops it and copies it out; the destructor unmounts. Save must run while the object lives,
 * since the trace is read through its mount. The settings belong to the kernel and not to the
 * object, so only one trace can be in use at a time.
 */
#include "vm_issue_trace.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "appliance_impl.h"

namespace fs = std::filesystem;

namespace kelosim {

using namespace detail;

namespace {

// Far more than a test's run gives: a full buffer loses the oldest events, which Save reports.
constexpr char kBufferKiB[] = "32768";

// Without O_CREAT a missing control file is an error. The text goes in one write because tracefs
// takes each write as a whole command; an empty text writes nothing, but the O_TRUNC open still
// clears the trace file.
void Put(const std::string &path, const std::string &text) {
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    const bool done =
        fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) {
        close(fd);
    }
    if (!done) {
        throw Fail("kelosim: cannot write " + text + " to " + path);
    }
}

// The number the trace's filter compares a bio's device with: the kernel's own encoding.
unsigned long long KernelNumber(dev_t number) {
    // 253:1 gives 253 * 1048576 + 1 = 265289729, which differs from the C library's dev_t.
    return static_cast<unsigned long long>(major(number)) << 20 | minor(number);
}

}  // namespace

IssueTrace::IssueTrace(const std::string &dir, std::vector<std::pair<std::string, dev_t>> disks)
    : dir_(dir), disks_(std::move(disks)) {
    fs::create_directories(dir_);
    if (mount("nodev", dir_.c_str(), "tracefs", 0, nullptr) != 0) {
        throw Fail("kelosim: cannot mount the kernel's trace file system on " + dir_);
    }
    std::string filter;
    for (const auto &[name, number] : disks_) {
        filter += (filter.empty() ? "" : " || ") + std::string("dev == ") +
                  std::to_string(KernelNumber(number));
    }
    const std::string event = dir_ + "/events/block/block_bio_queue";
    // Tracing stays off while the buffer and the filter are set; the buffer is then emptied, so
    // the trace starts with this run's events.
    Put(dir_ + "/tracing_on", "0");
    Put(dir_ + "/buffer_size_kb", kBufferKiB);
    Put(event + "/filter", filter);
    Put(event + "/enable", "1");
    Put(dir_ + "/trace", "");
    Put(dir_ + "/tracing_on", "1");
}

IssueTrace::~IssueTrace() {
    // Detaching works even while some process still has the marker open.
    umount2(dir_.c_str(), MNT_DETACH);
}

void IssueTrace::Save(const std::string &path) {
    // Stopped first, so the count of lost events and the trace read below belong together.
    Put(dir_ + "/tracing_on", "0");
    std::ostringstream out;
    for (const auto &[name, number] : disks_) {
        out << "device " << name << " " << major(number) << ":" << minor(number) << "\n";
    }
    // One CPU's statistics are enough because the machine is started with a single processor.
    // "overrun: 12" gives "12", the text after the nine characters of the label.
    std::istringstream stats(ReadWhole(dir_ + "/per_cpu/cpu0/stats").value_or(""));
    std::string lost = "unknown";
    for (std::string line; std::getline(stats, line);) {
        if (line.rfind("overrun: ", 0) == 0) {
            lost = line.substr(9);
        }
    }
    out << "lost " << lost << "\n" << ReadWhole(dir_ + "/trace").value_or("");
    WriteWhole(path, out.str(), 0600);
}

}  // namespace kelosim

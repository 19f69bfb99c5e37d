// Inside the virtual appliance: the trace of the writes the logged disks were given, in the
// order the kernel was given them, with the program's sync marks among them. The write log has
// a write without forced unit access only at the next flush, perhaps windows later than the
// program wrote it; the trace places it.
#ifndef TOOLS_SIM_VM_ISSUE_TRACE_H
#define TOOLS_SIM_VM_ISSUE_TRACE_H

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace kelosim {

class IssueTrace {
  public:
    // Mounts the kernel's trace file system at dir and traces the bios given to the disks
    // (name, device number). Throws when the kernel cannot.
    IssueTrace(const std::string &dir, std::vector<std::pair<std::string, dev_t>> disks);
    IssueTrace(const IssueTrace &) = delete;
    IssueTrace &operator=(const IssueTrace &) = delete;
    ~IssueTrace();

    // Where the sync marks are written.
    std::string Marker() const { return dir_ + "/trace_marker"; }
    // Stops and writes the trace to path: "device NAME MAJOR:MINOR" for each disk, "lost N"
    // (events the buffer had no room for), then the kernel's trace as it prints it.
    void Save(const std::string &path);

  private:
    std::string dir_;
    std::vector<std::pair<std::string, dev_t>> disks_;
};

}  // namespace kelosim

#endif

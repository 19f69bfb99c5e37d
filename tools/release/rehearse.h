// Rehearsal: a release run through the updater on a simulated appliance described by a small
// key-value file, with the outcome a release engineer needs: the prechecks' verdict, the exit
// status and its meaning, the progress timeline with times, the update log and the syslog
// lines, and what changed on each partition and the volume.
//
// The appliance description (paths relative to its own directory):
//   name                           shown in the report (default: the file's name)
//   majorversion, minorversion, buildphase, buildnumber, productversion
//                                  the installed system's VERSION (productversion optional)
//   unique, os_name                its keloinfo.conf identity (os_name optional)
//   model                          the hardware model the kernel reports (optional)
//   raid                           "yes": the system partition is the RAID device /dev/md0
//   emmc                           "yes": the platform boots from eMMC
//   boot                           a directory with the boot partition's files (default: an
//                                  installed set of images and the list they verify against)
//   boot_size, system_size, volume_size
//                                  MiB (defaults 16, 512, 1024)
//   packages                       installed package ids, blank-separated
#ifndef TOOLS_RELEASE_REHEARSE_H
#define TOOLS_RELEASE_REHEARSE_H

#include <string>
#include <vector>

namespace release {

struct Rehearsal {
    std::string name;
    int precheckStatus = -1;
    int updateStatus = -1;
    std::string report;   // the whole account, several lines
    std::string summary;  // one line
    bool ok() const { return precheckStatus == 0 && updateStatus == 0; }
};

// Runs the release directory through the updater on the described appliance. Throws
// std::runtime_error when the description is wrong or the appliance cannot be built.
// `via`, when given, is a command the updater's runs go through, the updater's path and
// options after it (for example env with assignments, or a tracer).
Rehearsal Rehearse(const std::string &releaseDir, const std::string &applianceFile,
                   const std::string &kelopkgStandin, const std::vector<std::string> &via = {});

}  // namespace release

#endif

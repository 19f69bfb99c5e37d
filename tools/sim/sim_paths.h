// Where the simulator and the programs it lays into an appliance meet: a directory of the
// simulator's own, bound into the appliance's fresh "/dev" so that nothing the program under
// test lists or cleans ("/tmp", "/run", the overlay root) shows it.
#ifndef KELOSIM_SIM_PATHS_H
#define KELOSIM_SIM_PATHS_H

namespace kelosim {

inline constexpr const char kSimDirInside[] = "/dev/.kelosim";
// Sanitizer reports: the sanitizers write "<prefix>.<pid>" beside it.
inline constexpr const char kSanitizerReportPrefix[] = "sanitizer";
// Calls of the tools that would act on the host's kernel or power, as the stand-ins saw them.
inline constexpr const char kHostCallsFile[] = "host-calls";

}  // namespace kelosim

#endif

/*
 * Loads the log of each disk, then walks the windows and their states, writing a manifest row per
 * state and, on request, an image per disk. The logs are all read before any output is made, so a
 * malformed one throws with nothing written. Sources, logs and a state's disks share one index,
 * which keeps the manifest's columns in the order of the sources.
 */
#include "states_output.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "state_image.h"

namespace blocklog {

std::size_t WriteStates(const std::vector<DiskSource> &sources, const std::string &out,
                        const CrossOptions &options, bool images) {
    std::vector<DiskLog> disks;
    for (const DiskSource &source : sources) {
        struct stat st {};
        if (stat(source.start.c_str(), &st) != 0) {
            throw std::runtime_error(source.start + ": no starting image");
        }
        disks.push_back(
            DiskLog{source.name, ReadLog(source.log, static_cast<std::uint64_t>(st.st_size))});
    }
    std::filesystem::create_directories(out);
    std::ofstream manifest(out + "/states.tsv");
    manifest << "name\twindow";
    for (const DiskLog &disk : disks) {
        manifest << "\t" << disk.name;
    }
    manifest << "\n";
    std::size_t written = 0;
    const std::size_t windows = WindowCount(disks);
    for (std::size_t window = 0; window < windows; ++window) {
        for (const CrossState &state : WindowStates(disks, window, options)) {
            manifest << state.name << "\t" << state.window;
            for (std::size_t d = 0; d < disks.size(); ++d) {
                manifest << "\t" << Describe(state.disks[d]);
                if (images) {
                    const std::string dir = out + "/" + state.name;
                    std::filesystem::create_directories(dir);
                    WriteStateImage(disks[d].log, state.disks[d], sources[d].start,
                                    dir + "/" + disks[d].name + ".img");
                }
            }
            manifest << "\n";
            // Counts states, not images: three states of two disks give 3, though six images are
            // written.
            ++written;
        }
    }
    // A failed open or write leaves the stream in a failed state, so one check after the final
    // flush covers every row.
    manifest.close();
    if (!manifest) {
        throw std::runtime_error(out + "/states.tsv: cannot write");
    }
    return written;
}

}  // namespace blocklog

// Crash states: what a power cut could leave on the disks at each moment of a recorded run.
//
// A kill leaves what the program wrote (the page cache survives it); a power cut leaves only
// what had reached the disk, and the file systems promise little about the rest. From the
// file-system trace of a run (the call recorder's "fs" lines: every create, write, truncate,
// rename, removal and sync on the watched disks, by the program and its children) this builds,
// after every traced call, each state the disks may hold after a power cut at that moment,
// under these rules:
//   - a file's data written since its last fsync (or fdatasync) may be lost: any in-order part
//     of those writes may have reached the disk, the last of them perhaps only in part (a torn
//     write); a file created since has no data on the disk but what reached it;
//   - the changes of names in a directory (create, rename, removal, mkdir) since its last fsync
//     may be lost: those of one directory reach the disk in order (a journal keeps the order)
//     but independently of other directories and of any file's data, so a rename may reach
//     the disk before the renamed file's data;
//   - on a disk named as vfat, a rename is not atomic, and the directory's fsync does not
//     finish it: a file's name, clusters and size live in one entry, written with the file, so
//     the renamed file's entry under its new name is kept only by an fsync of that file (or a
//     sync of its disk), at any moment relative to the directory's changes; those the
//     directory keeps are the freeing of the replaced file's clusters (its name, left over
//     freed clusters, shown as gone) or, under a new name, an entry of no clusters (an empty
//     file), and then the removal of the source name;
//   - a sync or a syncfs of a disk makes all of its changes durable.
// Where the choices of all files and directories multiply to more states than the limit, the
// states are those in which one file's or one directory's choice varies while everything else
// is lost or everything else is kept, besides the two extremes.
//
// Paths under a mount point that the trace shows mounted ("mount SOURCE TARGET TYPE 0") are
// named by the device instead ("/dev/keloboot2/zImage"), so a partition keeps its files'
// names whatever it was mounted on. A file the trace meets first by a change of name or a sync
// (made by a write the recorder does not see) holds "unknown" content: Unknown() tells it.
#ifndef TOOLS_CRASHSTATES_CRASH_STATES_H
#define TOOLS_CRASHSTATES_CRASH_STATES_H

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace crashstates {

struct Op {
    enum class Kind { Create, Truncate, Write, Rename, Unlink, Mkdir, Rmdir, Fsync, Syncfs, Sync };
    Kind kind = Kind::Create;
    std::string path;  // by device for a mounted partition
    std::string to;    // a rename's target
    std::uint64_t offset = 0;
    std::optional<std::string> data;  // a write's bytes; none when the recorder could not read
                                      // them back; a truncate's new size is offset
    std::string line;                 // the trace line, as recorded
    std::string killPoint;            // the first kill point of the program at or after this call
                                      // ("KIND:N"), where a kill leaves what this call left
    std::string progress;             // the last progress record written before this call
};

// The "fs" calls of a trace in order; data is the content of the data file the trace's write
// lines point into. Malformed lines throw std::runtime_error with the line.
std::vector<Op> ReadTrace(const std::string &trace, const std::string &data);

// A state of the disks: every file by path and its content; directories end in "/" and hold
// nothing.
using Tree = std::map<std::string, std::string>;

// Content that stands for bytes the trace does not hold.
bool Unknown(const std::string &content);

struct Options {
    std::set<std::string> vfatRoots;  // disks (path prefixes) that are vfat
    std::size_t limit = 4096;         // states built in full at one moment; more are sampled
};

struct Moment {
    std::size_t after;         // the call index in the trace (states after that call)
    std::vector<Tree> states;  // distinct states, the page-cache state (nothing lost) first
};

// For the tree before the run and each traced call in turn, calls visit with the distinct
// states a power cut right after that call could leave. Files of initial count as on the disk.
void Build(const Tree &initial, const std::vector<Op> &ops, const Options &options,
           const std::function<void(const Op &, const Moment &)> &visit);

}  // namespace crashstates

#endif

// blocklog: the states a power cut could leave on the virtual appliance's disks, from the
// write logs the guest kept of them.
//
//   blocklog list LOG
//   blocklog states --disk NAME=START_IMAGE:LOG ... --out DIR [--sample N] [--seed S]
//                   [--limit N] [--no-images]
//   blocklog verdict --type vfat|ext2|ext3|ext4 IMG
//
// list prints the log's entries, one a line. states writes DIR/<state>/<disk>.img for every
// state of every window between the logs' sync marks and the manifest DIR/states.tsv; --sample
// is the number of subsets drawn per stretch between flushes and of combinations per window,
// --limit the most states per window. verdict runs the file system's check on the image (an
// ext journal is replayed into it first): exit status 0 when clean, 1 when not.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "fs_verdict.h"
#include "log_reader.h"
#include "states_output.h"

namespace {

constexpr int kUsage = 2;
constexpr char kNameCharacters[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-";

int Usage() {
    std::cerr << "usage: blocklog list LOG\n"
                 "       blocklog states --disk NAME=START_IMAGE:LOG ... --out DIR "
                 "[--sample N] [--seed S] [--limit N] [--no-images]\n"
                 "       blocklog verdict --type vfat|ext2|ext3|ext4 IMG\n";
    return kUsage;
}

int List(const std::vector<std::string> &args) {
    if (args.size() != 1) {
        return Usage();
    }
    const blocklog::Log log = blocklog::ReadLog(args[0]);
    for (const blocklog::Entry &entry : log.entries) {
        std::cout << blocklog::Describe(entry) << "\n";
    }
    std::cout << log.entries.size() << " entries (" << log.counted << " counted), sector size "
              << log.sectorSize << "\n";
    return 0;
}

bool ParseDisk(const std::string &text, blocklog::DiskSource *disk) {
    const std::size_t equals = text.find('=');
    const std::size_t colon = text.rfind(':');
    if (equals == std::string::npos || colon == std::string::npos || colon < equals ||
        equals == 0) {
        return false;
    }
    *disk = {text.substr(0, equals), text.substr(equals + 1, colon - equals - 1),
             text.substr(colon + 1)};
    // The name becomes a file's name in every state's directory.
    const bool plain =
        disk->name.find_first_not_of(kNameCharacters) == std::string::npos && disk->name[0] != '.';
    return plain && !disk->start.empty() && !disk->log.empty();
}

int States(const std::vector<std::string> &args) {
    std::vector<blocklog::DiskSource> disks;
    std::string out;
    blocklog::CrossOptions options;
    bool images = true;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const bool more = i + 1 < args.size();
        blocklog::DiskSource disk;
        if (args[i] == "--disk" && more && ParseDisk(args[i + 1], &disk)) {
            disks.push_back(disk);
        } else if (args[i] == "--out" && more) {
            out = args[i + 1];
        } else if (args[i] == "--sample" && more) {
            options.cuts.samples = options.combinations = std::stoul(args[i + 1]);
        } else if (args[i] == "--seed" && more) {
            options.cuts.seed = std::stoull(args[i + 1]);
        } else if (args[i] == "--limit" && more) {
            options.limit = std::stoul(args[i + 1]);
        } else if (args[i] == "--no-images") {
            images = false;
            continue;
        } else {
            return Usage();
        }
        ++i;
    }
    if (disks.empty() || out.empty()) {
        return Usage();
    }
    const std::size_t written = blocklog::WriteStates(disks, out, options, images);
    std::cout << written << " states in " << out << "/states.tsv\n";
    return 0;
}

int Verdict(const std::vector<std::string> &args) {
    if (args.size() != 3 || args[0] != "--type") {
        return Usage();
    }
    const std::optional<blocklog::FsType> type = blocklog::ParseFsType(args[1]);
    if (!type) {
        return Usage();
    }
    const blocklog::Verdict verdict = blocklog::CheckImage(*type, args[2]);
    std::cout << (verdict.clean ? "clean" : "not clean") << " (status " << verdict.status
              << (verdict.dirty ? ", was marked as mounted" : "") << ")\n"
              << verdict.output;
    return verdict.clean ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        return Usage();
    }
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    try {
        if (command == "list") {
            return List(args);
        }
        if (command == "states") {
            return States(args);
        }
        if (command == "verdict") {
            return Verdict(args);
        }
    } catch (const std::exception &e) {
        std::cerr << "blocklog: " << e.what() << "\n";
        return kUsage;
    }
    return Usage();
}

// What the power-cut tests share: a medium's files as a crash state holds them, the release
// with a system archive the update extracts, and the file-system rules of the boot media.
#ifndef TESTS_UPDATER_CRASH_FIXTURE_H
#define TESTS_UPDATER_CRASH_FIXTURE_H

#include <string>
#include <vector>

#include "crash_states.h"
#include "interruption_fixture.h"
#include "media_fixture.h"
#include "update_fixture.h"

namespace updater_test {

using crashstates::Tree;

inline constexpr char kBoot[] = "/dev/keloboot2";
inline constexpr char kFactory[] = "/dev/keloboot1";

// The files of a state under dir, by their names there; the directory itself is "", one
// below it ends in "/".
inline Tree Under(const Tree &state, const std::string &dir) {
    Tree out;
    for (auto it = state.lower_bound(dir + "/");
         it != state.end() && it->first.rfind(dir + "/", 0) == 0; ++it) {
        out[it->first.substr(dir.size() + 1)] = it->second;
    }
    return out;
}

// A medium's files in a state, as a snapshot of the medium would list them.
inline Files FilesUnder(const Tree &state, const std::string &dir) {
    Files files;
    for (const auto &[path, content] : Under(state, dir)) {
        if (!path.empty() && path.back() != '/' && Compared(path)) {
            files[path] = content;
        }
    }
    return files;
}

inline Media MediaIn(const Tree &state) {
    return {FilesUnder(state, kBoot), FilesUnder(state, kFactory)};
}

// Both boot media before the update, as the trace names them.
inline Tree Initial(const Release &release) {
    Tree tree;
    for (const auto &partition : release.layout().bootPartitions) {
        for (const auto &file : partition.files) {
            tree["/dev/" + partition.name + "/" + file.path] = file.content;
        }
    }
    return tree;
}

// The release's appliance with a system archive in the release, which the update extracts
// onto the volume ("-x").
inline ApplianceSpec CrashAppliance(const Release &release) {
    ApplianceSpec layout = release.layout();
    std::string system;
    for (int i = 0; system.size() < 3000; ++i) {
        system += "line " + std::to_string(i) + " of the new system\n";
    }
    layout.volumes[0].files.push_back({.path = "upd@te/hda1.tgz", .content = XzCompressed(system)});
    return layout;
}
inline const std::vector<std::string> kArgs = {"-x"};

inline crashstates::Options RulesFor(bool vfat) {
    crashstates::Options options;
    options.vfatRoots = {kFactory};
    if (vfat) {
        options.vfatRoots.insert(kBoot);
    }
    return options;
}

}  // namespace updater_test

#endif

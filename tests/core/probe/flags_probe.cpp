// flags_probe: runs the device and configuration flags, serial-number readers and GlusterFS
// role functions inside a simulated appliance, where "/tmp", "/etc.defaults", "/etc" and the
// kernel files belong to the test. The steps run in one process, so a later step sees what
// the process cached in memory; each prints one line.
//
//   flags_probe STEP...
//     usbpod | raid | qix | dualhead | systemdr | harunning | haactive | virtual
//     | role | joinedrole | storage     the flag or role: "NAME VALUE"
//     keyisyes:KEY | keyisyes:-null     TLIBCConfKeyIsYes
//     hasrole:BITS                      TLIBCGlusterHasRole
//     serial:WHICH:SIZE | virtserial:SIZE | devserial:SIZE | customserial:SIZE
//     | glusterconf:KEY:SIZE | glusterid:SIZE
//                                       the reader with a buffer of SIZE bytes ("null" for a
//                                       missing buffer of 8 bytes), after clearing the error
//                                       state: "NAME result=R code=0xC buffer=BYTES", where
//                                       BYTES shows the SIZE bytes with "\0" for zero bytes
//                                       and "." for bytes left untouched
//     write:PATH=CONTENT                replaces the file
//     rm:PATH                           removes the file
//     rotmp                             mounts a read-only file system over "/tmp"
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/core.h"

namespace {

constexpr char kUntouched = '\x7f';
constexpr int kNullBufferSize = 8;

std::string ShowBytes(const std::vector<char> &bytes) {
    std::string text;
    for (char c : bytes) {
        if (c == '\0') {
            text += "\\0";
        } else if (c == kUntouched) {
            text += ".";
        } else if (c == '\n') {
            text += "\\n";
        } else {
            text += c;
        }
    }
    return text;
}

using Reader = std::function<int(char *, int)>;

void RunReader(const std::string &name, const std::string &sizeText, const Reader &reader) {
    const bool null = sizeText == "null";
    const int size = null ? kNullBufferSize : std::atoi(sizeText.c_str());
    // One spare byte, so that a size of 0 or less still passes a real buffer.
    std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 0) + 1, kUntouched);
    TLIBCErrSet(ERR_NONE, "", 0);
    int result = reader(null ? nullptr : buffer.data(), size);
    const bool overrun = buffer.back() != kUntouched;
    buffer.pop_back();
    printf("%s result=%d code=0x%04X buffer=%s%s\n", name.c_str(), result, TLIBCErrGet(),
           ShowBytes(buffer).c_str(), overrun ? " OVERRUN" : "");
}

bool WriteWhole(const std::string &path, const std::string &content) {
    FILE *out = fopen(path.c_str(), "we");
    if (out == nullptr) {
        return false;
    }
    bool ok = fwrite(content.data(), 1, content.size(), out) == content.size();
    return fclose(out) == 0 && ok;
}

int Step(const std::string &step) {
    static const std::map<std::string, std::function<int()>> kFlags = {
        {"usbpod", TLIBCConfIsUsbPod},
        {"raid", TLIBCConfSupportRaid},
        {"qix", TLIBCConfQixFlag},
        {"dualhead", TLIBCConfSupportDualHead},
        {"systemdr", TLIBCConfSystemDRRunning},
        {"harunning", TLIBCHAIsRunning},
        {"haactive", TLIBCHAIsActiveNode},
        {"virtual", TLIBCIsVirtualAppliance},
        {"role", TLIBCGlusterRoleGet},
        {"joinedrole", TLIBCGlusterJoinedRoleGet},
        {"storage", TLIBCGlusterIsStorageNode},
    };
    if (auto flag = kFlags.find(step); flag != kFlags.end()) {
        printf("%s %d\n", step.c_str(), flag->second());
        return 0;
    }
    std::size_t colon = step.find(':');
    const std::string verb = step.substr(0, colon);
    const std::string rest = colon == std::string::npos ? "" : step.substr(colon + 1);
    const std::size_t second = rest.find(':');
    const std::string first = rest.substr(0, second);
    const std::string last = second == std::string::npos ? "" : rest.substr(second + 1);

    if (verb == "keyisyes") {
        printf("%s %d\n", step.c_str(),
               TLIBCConfKeyIsYes(rest == "-null" ? nullptr : rest.c_str()));
    } else if (verb == "hasrole") {
        printf("%s %d\n", step.c_str(), TLIBCGlusterHasRole(std::atoi(rest.c_str())));
    } else if (verb == "serial" && second != std::string::npos) {
        int which = std::atoi(first.c_str());
        RunReader(verb, last,
                  [which](char *b, int s) { return TLIBCSerialNumberGet(b, s, which); });
    } else if (verb == "virtserial") {
        RunReader(verb, rest, TLIBCVirtualSerialGet);
    } else if (verb == "devserial") {
        RunReader(verb, rest, TLIBCDeviceSerialGet);
    } else if (verb == "customserial") {
        RunReader(verb, rest, TLIBCDeviceCustomSerialGet);
    } else if (verb == "glusterconf" && second != std::string::npos) {
        const char *key = first == "-null" ? nullptr : first.c_str();
        RunReader(verb, last, [key](char *b, int s) { return TLIBCGlusterConfGet(key, b, s); });
    } else if (verb == "glusterid") {
        RunReader(verb, rest, TLIBCGlusterIdGet);
    } else if (verb == "write") {
        std::size_t equals = rest.find('=');
        if (equals == std::string::npos ||
            !WriteWhole(rest.substr(0, equals), rest.substr(equals + 1))) {
            fprintf(stderr, "flags_probe: cannot write %s\n", rest.c_str());
            return 2;
        }
    } else if (verb == "rm") {
        if (unlink(rest.c_str()) != 0) {
            perror(rest.c_str());
            return 2;
        }
    } else if (verb == "rotmp") {
        if (mount("tmpfs", "/tmp", "tmpfs", MS_RDONLY, nullptr) != 0) {
            perror("mount /tmp");
            return 2;
        }
    } else {
        fprintf(stderr, "flags_probe: bad step %s\n", step.c_str());
        return 2;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2) {
        fprintf(stderr, "usage: flags_probe STEP...\n");
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        if (int status = Step(argv[i]); status != 0) {
            return status;
        }
    }
    return 0;
}

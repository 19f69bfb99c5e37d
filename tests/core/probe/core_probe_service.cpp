// core_probe service STEP...: the service configuration operations inside a simulated
// appliance, where the service directories belong to the test. The steps run in one process
// and print one line each: the verb, the result, then on failure the error state's code and
// file ("-1 0x4000 service_cfg_validate"), on success what the operation returned. "-null"
// passes a null pointer in place of a service, path or list.
//
//   path:KIND:SERVICE:SIZE      TLIBCServiceCfgConfigPathGet (SIZE "-null": no buffer); the
//                               path
//   validate:PATH               TLIBCServiceCfgValidate
//   enum                        TLIBCServiceCfgEnum; the paths, separated by blanks
//   names                       TLIBCServiceEnum; the names, separated by blanks
//   root:SERVICE                TLIBCServiceCfgRootObjectGet; the object as plain JSON or null
//   kind:SERVICE:KIND           TLIBCServiceCfgRootObjectGetByType; as root
//   string:SERVICE:KEY:SIZE     TLIBCServiceCfgStringValueGet; the value in brackets
//   runkey:SERVICE              TLIBCServiceCfgRunkeyGet; the run state
//   enabled:SERVICE             TLIBCServiceIsEnabled
//   package:SERVICE             TLIBCServiceIsPackage
//   infoget:SERVICE:BITS        TLIBCServiceCfgConfigInfoGet into a new list; the items,
//                               separated by blanks
//   infoset:SERVICE:BIT:ITEMS   TLIBCServiceCfgConfigInfoSet with the comma-separated items
//                               ("-" an empty list, "-null" none)
//   mode:PATH                   permission bits of the file, or "missing"
//   nodac                       gives up the capabilities that let root read any file, so that
//                               permission bits hold for the rest of the steps
#include <json-c/json.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/core.h"

namespace {

std::vector<std::string> SplitSteps(const std::string &text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) {
            return parts;
        }
        start = end + 1;
    }
}

const char *Arg(const std::string &text) {
    return text == "-null" ? nullptr : text.c_str();
}

int Int(const std::string &text) {
    return static_cast<int>(strtol(text.c_str(), nullptr, 0));
}

void PrintResult(const char *verb, int result, bool failed, const std::string &detail = "") {
    if (failed) {
        printf("%s %d 0x%04X %s\n", verb, result, TLIBCErrGet(), TLIBCErrGetFile());
    } else {
        printf("%s %d%s%s\n", verb, result, detail.empty() ? "" : " ", detail.c_str());
    }
}

std::string Items(const TLIBSzList *list) {
    std::string text;
    for (int i = 0; i < list->count; ++i) {
        text += (i > 0 ? " " : "") + std::string(TLIBCSzListGet(list, i));
    }
    return text;
}

void PrintObject(const char *verb, json_object *object) {
    if (object == nullptr) {
        printf("%s null 0x%04X %s\n", verb, TLIBCErrGet(), TLIBCErrGetFile());
        return;
    }
    printf("%s %s\n", verb,
           json_object_to_json_string_ext(object,
                                          JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE));
    json_object_put(object);
}

// Runs a listing operation into a new list and prints its items.
template <typename Operation>
void PrintListing(const char *verb, Operation operation) {
    TLIBSzList *list = TLIBCSzListAlloc(0);
    int result = operation(&list);
    PrintResult(verb, result, result < 0, Items(list));
    TLIBCSzListFree(list);
}

bool DropDacCapabilities() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    for (int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        data[capability / 32].effective &= ~(1u << (capability % 32));
    }
    return syscall(SYS_capset, &header, data) == 0;
}

int Step(const std::vector<std::string> &step) {
    const std::string &verb = step[0];
    const std::size_t n = step.size();
    if (verb == "path" && n == 4) {
        const bool noBuffer = step[3] == "-null";
        const int size = noBuffer ? 1 : Int(step[3]);
        std::vector<char> buffer(static_cast<std::size_t>(std::max(size, 1)) + 1, '\0');
        int result = TLIBCServiceCfgConfigPathGet(Int(step[1]), Arg(step[2]),
                                                  noBuffer ? nullptr : buffer.data(), size);
        PrintResult("path", result, result != 0, result == 0 ? buffer.data() : "");
    } else if (verb == "validate" && n == 2) {
        int result = TLIBCServiceCfgValidate(Arg(step[1]));
        PrintResult("validate", result, result != 0);
    } else if (verb == "enum" && n == 1) {
        PrintListing("enum", [](TLIBSzList **list) { return TLIBCServiceCfgEnum(list); });
    } else if (verb == "names" && n == 1) {
        PrintListing("names", [](TLIBSzList **list) { return TLIBCServiceEnum(list); });
    } else if (verb == "root" && n == 2) {
        PrintObject("root", TLIBCServiceCfgRootObjectGet(Arg(step[1])));
    } else if (verb == "kind" && n == 3) {
        PrintObject("kind", TLIBCServiceCfgRootObjectGetByType(Arg(step[1]), Int(step[2])));
    } else if (verb == "string" && n == 4) {
        int size = Int(step[3]);
        std::vector<char> buffer(static_cast<std::size_t>(std::max(size, 1)), '\0');
        int result = TLIBCServiceCfgStringValueGet(Arg(step[1]), Arg(step[2]), buffer.data(), size);
        PrintResult("string", result, result < 0,
                    result == 1 ? "[" + std::string(buffer.data()) + "]" : "");
    } else if (verb == "runkey" && n == 2) {
        int state = -7;
        int result = TLIBCServiceCfgRunkeyGet(Arg(step[1]), &state);
        PrintResult("runkey", result, result != 0, std::to_string(state));
    } else if (verb == "enabled" && n == 2) {
        printf("enabled %d\n", TLIBCServiceIsEnabled(Arg(step[1])));
    } else if (verb == "package" && n == 2) {
        printf("package %d\n", TLIBCServiceIsPackage(Arg(step[1])));
    } else if (verb == "infoget" && n == 3) {
        const char *service = Arg(step[1]);
        int bits = Int(step[2]);
        PrintListing("infoget", [&](TLIBSzList **list) {
            return TLIBCServiceCfgConfigInfoGet(service, bits, list);
        });
    } else if (verb == "infoset" && n == 4) {
        TLIBSzList *list = nullptr;
        if (step[3] != "-null") {
            list = TLIBCSzListAlloc(0);
            if (step[3] != "-") {
                for (const auto &item : SplitSteps(step[3], ',')) {
                    TLIBCSzListAppend(&list, item.c_str());
                }
            }
        }
        int result = TLIBCServiceCfgConfigInfoSet(Arg(step[1]), Int(step[2]), list);
        PrintResult("infoset", result, result != 0);
        TLIBCSzListFree(list);
    } else if (verb == "nodac" && n == 1) {
        printf("nodac %d\n", DropDacCapabilities() ? 0 : -1);
    } else if (verb == "mode" && n == 2) {
        struct stat st {};
        if (stat(step[1].c_str(), &st) != 0) {
            printf("mode missing\n");
        } else {
            printf("mode %04o\n", st.st_mode & 07777);
        }
    } else {
        return 2;
    }
    return 0;
}

}  // namespace

int ServiceSteps(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    for (int i = 0; i < argc; ++i) {
        if (Step(SplitSteps(argv[i], ':')) != 0) {
            fprintf(stderr, "core_probe: bad service step %s\n", argv[i]);
            return 2;
        }
    }
    return 0;
}

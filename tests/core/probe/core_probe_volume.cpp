// core_probe volume STEP...: the volume and file-system enumeration inside a simulated
// appliance, where the volume table, the mounts and the GlusterFS configuration belong to the
// test. The steps run in one process and print their lines in order; "-null" passes a null
// pointer in place of a path.
//
//   voltab                      TLIBCVolumeTableEnum without a filter: "voltab R N", then
//                               one line per entry in chain order:
//                               "entry DEVICE MOUNT STATUS TASK CONTAINER LOCATION"
//   volinfo:STOP:FLAGS          TLIBCVolumeMountVolInfoEnum: "volinfo N CODE" (CODE the error
//                               state's code afterwards), then one "vol ..." line per record
//   volall:STOP:KINDS:FLAGS     TLIBCVolumeMountVolAllEnum: "volall N", then "vol ..." lines
//   fsinfo:PATH,PATH...         FSInfoGetAll: "fsinfo R", then per path "fs ..." or
//                               "fs PATH none"
//   fsinfo1:PATH                TLIBCFsInfoGet: "fsinfo1 R", then "fs ..." or "fs PATH none"
//   avail:PATH                  TLIBCFsGetFsAvailSize: "avail BYTES"
//   paths[:PREFIX:MODE]         TLIBCFsPathEnum (PREFIX "-" none): "paths R", then the mount
//                               points, one a line
//   gluster:PATH                TLIBCVolumeIsUsedByGlusterfs: "gluster R"
//   attr:PATH                   TLIBCVolumeAttributeGet: "attr R BITS"
//   setattr:PATH:TEXT           sets the volume attribute of PATH to TEXT ("\n" stands for a
//                               line break, "\0" for a zero byte): "setattr 0" or an error
//   fail                        a failing call, so the error state holds 0x0D00: "fail"
//
// vol NUMBER TYPE CONTAINER FSTYPE DEVICE MOUNTED MOUNT AVAIL TOTAL WRITABLE
// fs MOUNT DEVICE AVAIL TOTAL STATE FSTYPE FREEINODES TOTALINODES
#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/core.h"

namespace {

std::vector<std::string> Fields(const std::string &text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos) {
            return parts;
        }
        start = end + 1;
    }
}

const char *Path(const std::string &text) {
    return text == "-null" ? nullptr : text.c_str();
}

int Int(const std::string &text) {
    return static_cast<int>(std::strtol(text.c_str(), nullptr, 0));
}

int Count(const VolInfo *chain) {
    int count = 0;
    for (const VolInfo *v = chain; v != nullptr; v = v->next) {
        ++count;
    }
    return count;
}

void PrintVolumes(const VolInfo *chain) {
    for (const VolInfo *v = chain; v != nullptr; v = v->next) {
        printf("vol %d %d %d %d %s %d %s %llu %llu %d\n", v->number, v->type, v->containerType,
               v->fsType, v->devicePath, v->mounted, v->mountPoint,
               static_cast<unsigned long long>(v->availBytes),
               static_cast<unsigned long long>(v->totalBytes), v->writable);
    }
}

void PrintFs(const char *path, const FS_INFO *info) {
    if (info == nullptr) {
        printf("fs %s none\n", path);
        return;
    }
    printf("fs %s %s %llu %llu %d %d %llu %llu\n", info->mountPoint, info->device,
           static_cast<unsigned long long>(info->availBytes),
           static_cast<unsigned long long>(info->totalBytes), info->state, info->fsType,
           static_cast<unsigned long long>(info->freeInodes),
           static_cast<unsigned long long>(info->totalInodes));
}

std::string Unescape(const std::string &text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'n' || text[i + 1] == '0')) {
            out += text[i + 1] == 'n' ? '\n' : '\0';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

void VolTab() {
    VolTabEntry *entries = nullptr;
    int result = TLIBCVolumeTableEnum(&entries, nullptr);
    int count = 0;
    for (const VolTabEntry *e = entries; e != nullptr; e = e->next) {
        ++count;
    }
    printf("voltab %d %d\n", result, count);
    for (const VolTabEntry *e = entries; e != nullptr; e = e->next) {
        printf("entry %s %s %d %d %d %d\n", e->devicePath, e->mountPoint, e->status, e->task,
               e->containerType, e->location);
    }
    TLIBCVolumeTableFree(entries);
}

void FsInfoAll(const std::string &list) {
    std::vector<std::string> paths = Fields(list, ',');
    TLIBSzList *names = TLIBCSzListAlloc(0);
    for (const auto &path : paths) {
        TLIBCSzListAppend(&names, path.c_str());
    }
    FS_INFO **array = nullptr;
    int result = FSInfoGetAll(names, &array);
    printf("fsinfo %d\n", result);
    if (array != nullptr) {
        for (std::size_t i = 0; i < paths.size(); ++i) {
            PrintFs(paths[i].c_str(), array[i]);
            TLIBCFsInfoFree(array[i]);
        }
        free(array);
    }
    TLIBCSzListFree(names);
}

int Step(const std::vector<std::string> &step) {
    const std::string &verb = step[0];
    if (verb == "voltab" && step.size() == 1) {
        VolTab();
    } else if (verb == "volinfo" && step.size() == 3) {
        VolInfo *chain = TLIBCVolumeMountVolInfoEnum(Int(step[1]), Int(step[2]));
        printf("volinfo %d 0x%04X\n", Count(chain), TLIBCErrGet());
        PrintVolumes(chain);
        TLIBCVolInfoListFree(chain);
    } else if (verb == "volall" && step.size() == 4) {
        VolInfo *chain = TLIBCVolumeMountVolAllEnum(Int(step[1]), Int(step[2]), Int(step[3]));
        printf("volall %d\n", Count(chain));
        PrintVolumes(chain);
        TLIBCVolInfoListFree(chain);
    } else if (verb == "fsinfo" && step.size() == 2) {
        FsInfoAll(step[1]);
    } else if (verb == "fsinfo1" && step.size() == 2) {
        FS_INFO *info = nullptr;
        int result = TLIBCFsInfoGet(Path(step[1]), &info);
        printf("fsinfo1 %d\n", result);
        PrintFs(step[1].c_str(), info);
        TLIBCFsInfoFree(info);
    } else if (verb == "avail" && step.size() == 2) {
        printf("avail %llu\n",
               static_cast<unsigned long long>(TLIBCFsGetFsAvailSize(Path(step[1]))));
    } else if (verb == "paths" && (step.size() == 1 || step.size() == 3)) {
        TLIBSzList *list = TLIBCSzListAlloc(0);
        TLIBFsPathFilter filter{};
        if (step.size() == 3) {
            filter.prefix = step[1] == "-" ? nullptr : step[1].c_str();
            filter.mode = Int(step[2]);
        }
        int result = TLIBCFsPathEnum(step.size() == 3 ? &filter : nullptr, &list);
        printf("paths %d\n", result);
        for (int i = 0; i < list->count; ++i) {
            printf("%s\n", TLIBCSzListGet(list, i));
        }
        TLIBCSzListFree(list);
    } else if (verb == "gluster" && step.size() == 2) {
        printf("gluster %d\n", TLIBCVolumeIsUsedByGlusterfs(Path(step[1])));
    } else if (verb == "attr" && step.size() == 2) {
        int bits = -7;
        int result = TLIBCVolumeAttributeGet(Path(step[1]), &bits);
        printf("attr %d %d\n", result, bits);
    } else if (verb == "setattr" && step.size() == 3) {
        std::string value = Unescape(step[2]);
        if (setxattr(step[1].c_str(), TLIB_VOL_ATTR_NAME, value.data(), value.size(), 0) != 0) {
            printf("setattr -1 %s\n", strerror(errno));
        } else {
            printf("setattr 0\n");
        }
    } else if (verb == "fail" && step.size() == 1) {
        TLIBVolumePath parsed{};
        TLIBCVolumePathParse(nullptr, &parsed);
        printf("fail\n");
    } else {
        return 2;
    }
    return 0;
}

}  // namespace

int VolumeSteps(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    for (int i = 0; i < argc; ++i) {
        if (Step(Fields(argv[i], ':')) != 0) {
            fprintf(stderr, "core_probe: bad volume step %s\n", argv[i]);
            return 2;
        }
    }
    return 0;
}

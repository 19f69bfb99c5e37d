// io_calls_probe: runs one operation of the core library and prints the calls it made to the C
// library, which the probe links with --wrap so that every such call of the library passes
// through here.
//   io_calls_probe write N    TLIBCProcWrite of one byte to /dev/null while the first N write
//                             calls are interrupted: "result=R calls=C errno=E", E the caller's
//                             errno afterwards (set to 77 before the call)
//   io_calls_probe fgets N    TLIBCProcFgets of a one-line stream while the first N fgets calls
//                             are interrupted: "result=LINE|null calls=C errno=E"
//   io_calls_probe set PATH KEY VALUE
//   io_calls_probe replace PATH OLD NEW
//                             TLIBCFileSetKeyValue or TLIBCFileReplaceSubStr; prints the
//                             result, then one line per flush, sync, owner, mode, close and
//                             rename call in order, naming the file by its base name and the
//                             temporary file beside PATH as "TEMP"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/core.h"

namespace {

int g_interruptions = 0;  // calls still to be interrupted
int g_calls = 0;
bool g_recording = false;
std::string g_target;  // base name of the file being rewritten
std::vector<std::string> g_events;

std::string BaseName(const std::string &path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The temporary file is the target's name with a unique suffix.
std::string Name(const std::string &path) {
    std::string base = BaseName(path);
    if (base.size() > g_target.size() + 1 && base.compare(0, g_target.size(), g_target) == 0 &&
        base[g_target.size()] == '.') {
        return "TEMP";
    }
    return base;
}

std::string FdName(int fd) {
    char link[64];
    char path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n < 0) {
        return "?";
    }
    path[n] = '\0';
    return Name(path);
}

void Record(const char *call, const std::string &what) {
    if (g_recording) {
        g_events.push_back(std::string(call) + " " + what);
    }
}

}  // namespace

extern "C" {
ssize_t __real_write(int fd, const void *buffer, size_t count);
char *__real_fgets(char *buffer, int size, FILE *stream);
int __real_fflush(FILE *stream);
int __real_fsync(int fd);
int __real_fchown(int fd, uid_t owner, gid_t group);
int __real_fchmod(int fd, mode_t mode);
int __real_fclose(FILE *stream);
int __real_rename(const char *from, const char *to);

ssize_t __wrap_write(int fd, const void *buffer, size_t count) {
    ++g_calls;
    if (g_interruptions > 0) {
        --g_interruptions;
        errno = EINTR;
        return -1;
    }
    return __real_write(fd, buffer, count);
}

char *__wrap_fgets(char *buffer, int size, FILE *stream) {
    ++g_calls;
    if (g_interruptions > 0) {
        --g_interruptions;
        errno = EINTR;
        return nullptr;
    }
    return __real_fgets(buffer, size, stream);
}

int __wrap_fflush(FILE *stream) {
    if (stream != nullptr) {
        Record("fflush", FdName(fileno(stream)));
    }
    return __real_fflush(stream);
}

int __wrap_fsync(int fd) {
    Record("fsync", FdName(fd));
    return __real_fsync(fd);
}

int __wrap_fchown(int fd, uid_t owner, gid_t group) {
    Record("fchown", FdName(fd));
    return __real_fchown(fd, owner, group);
}

int __wrap_fchmod(int fd, mode_t mode) {
    Record("fchmod", FdName(fd));
    return __real_fchmod(fd, mode);
}

int __wrap_fclose(FILE *stream) {
    Record("fclose", FdName(fileno(stream)));
    return __real_fclose(stream);
}

int __wrap_rename(const char *from, const char *to) {
    Record("rename", Name(from) + " " + Name(to));
    return __real_rename(from, to);
}
}  // extern "C"

namespace {

int Rewrite(int result) {
    g_recording = false;
    printf("result=%d\n", result);
    for (const auto &event : g_events) {
        printf("%s\n", event.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "write") == 0) {
        int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        g_interruptions = atoi(argv[2]);
        errno = 77;
        ssize_t result = TLIBCProcWrite(fd, "x", 1);
        int after = errno;
        printf("result=%zd calls=%d errno=%d\n", result, g_calls, after);
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "fgets") == 0) {
        FILE *stream = tmpfile();
        if (stream == nullptr || fputs("line\n", stream) < 0 || fseek(stream, 0, SEEK_SET) != 0) {
            perror("tmpfile");
            return 1;
        }
        char buffer[16];
        g_interruptions = atoi(argv[2]);
        errno = 77;
        const char *result = TLIBCProcFgets(buffer, sizeof buffer, stream);
        int after = errno;
        printf("result=%s calls=%d errno=%d\n",
               result == nullptr ? "null" : std::string(result, strcspn(result, "\n")).c_str(),
               g_calls, after);
        return 0;
    }
    if (argc == 5 && (strcmp(argv[1], "set") == 0 || strcmp(argv[1], "replace") == 0)) {
        g_target = BaseName(argv[2]);
        g_recording = true;
        return Rewrite(strcmp(argv[1], "set") == 0
                           ? TLIBCFileSetKeyValue(argv[2], argv[3], argv[4], nullptr)
                           : TLIBCFileReplaceSubStr(argv[2], argv[3], argv[4]));
    }
    fprintf(stderr, "usage: io_calls_probe write|fgets|set|replace ...\n");
    return 2;
}

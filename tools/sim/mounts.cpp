#include "appliance_impl.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fs = std::filesystem;

namespace kelosim::detail {

void Mount(const std::string &source, const std::string &target, const char *type,
           unsigned long flags, const std::string &data) {
    if (mount(source.c_str(), target.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) !=
        0) {
        throw Fail("mount " + source + " on " + target);
    }
}

void BindReadOnly(const std::string &source, const std::string &target) {
    fs::create_directories(target);
    Mount(source, target, nullptr, MS_BIND | MS_REC);
    mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_REC, nullptr);
}

// Runs fn in a child of its own mount namespace and waits; throws with the child's reason.
void InPrivateMountNamespace(const std::string &errorFile, const std::function<void()> &fn) {
    pid_t pid = fork();
    if (pid < 0) {
        throw Fail("fork");
    }
    if (pid == 0) {
        try {
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                throw Fail("unshare mount namespace");
            }
            fn();
            _exit(0);
        } catch (const std::exception &e) {
            WriteWhole(errorFile, e.what(), 0600);
            _exit(1);
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(ReadWhole(errorFile).value_or("kelosim: helper failed"));
    }
}

// A new network namespace has only a loopback device, and it is down.
void BringUpLoopback() {
    kelo::UniqueFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq request{};
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (!sock || ioctl(sock.get(), SIOCGIFFLAGS, &request) != 0) {
        throw Fail("read the flags of lo");
    }
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (ioctl(sock.get(), SIOCSIFFLAGS, &request) != 0) {
        throw Fail("bring lo up");
    }
}

}  // namespace kelosim::detail

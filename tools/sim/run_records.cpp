#include "appliance_impl.h"

#include <fcntl.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "sim_paths.h"

namespace kelosim {

using namespace detail;

namespace {

// The stand-ins' records: the argument count, then the arguments, each field NUL-ended.
std::vector<std::vector<std::string>> ParseHostCalls(const std::string &records) {
    std::vector<std::vector<std::string>> calls;
    std::size_t pos = 0;
    auto field = [&]() {
        std::size_t end = records.find('\0', pos);
        if (end == std::string::npos) {
            throw std::runtime_error("kelosim: a cut record of host tool calls");
        }
        std::string text = records.substr(pos, end - pos);
        pos = end + 1;
        return text;
    };
    while (pos < records.size()) {
        int count = atoi(field().c_str());
        std::vector<std::string> call;
        for (int i = 0; i < count; ++i) {
            call.push_back(field());
        }
        calls.push_back(std::move(call));
    }
    return calls;
}

std::vector<SemaphoreSet> ReadSemaphores() {
    std::vector<SemaphoreSet> sets;
    seminfo info{};
    int maxIndex = semctl(0, 0, SEM_INFO, reinterpret_cast<semid_ds *>(&info));
    for (int index = 0; index <= maxIndex; ++index) {
        semid_ds ds{};
        int id = semctl(index, 0, SEM_STAT, &ds);
        if (id < 0) {
            continue;
        }
        SemaphoreSet set;
        set.key = ds.sem_perm.__key;
        set.id = id;
        std::vector<unsigned short> values(ds.sem_nsems);
        if (!values.empty() && semctl(id, 0, GETALL, values.data()) == 0) {
            set.values.assign(values.begin(), values.end());
        }
        sets.push_back(std::move(set));
    }
    return sets;
}

}  // namespace

// The mount table as the program saw it, with paths inside the appliance's root. Without
// it a test's check that nothing stays mounted would pass on an empty table.
void Appliance::Impl::CaptureMounts() {
    std::string out = W("state/mounts");
    pid_t pid = fork();
    if (pid < 0) {
        throw Fail("fork");
    }
    if (pid == 0) {
        kelo::UniqueFd fd(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!fd || chroot(W("root").c_str()) != 0) {
            _exit(1);
        }
        kelo::UniqueFd in(open("/proc/self/mounts", O_RDONLY | O_CLOEXEC));
        if (!in) {
            _exit(1);
        }
        char buf[4096];
        ssize_t n;
        while ((n = read(in.get(), buf, sizeof buf)) > 0) {
            if (write(fd.get(), buf, static_cast<std::size_t>(n)) != n) {
                _exit(1);
            }
        }
        _exit(n == 0 ? 0 : 1);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(
            "kelosim: cannot read the appliance's mount table after the run (did the "
            "command unmount /proc?)");
    }
}

void Appliance::Impl::RecordRun(int commandStatus) {
    CaptureMounts();
    std::string sems;
    for (const auto &set : ReadSemaphores()) {
        sems += std::to_string(set.key) + " " + std::to_string(set.id);
        for (int value : set.values) {
            sems += " " + std::to_string(value);
        }
        sems += "\n";
    }
    WriteWhole(W("state/semaphores"), sems, 0600);
    WriteWhole(W("state/status"), std::to_string(commandStatus), 0600);
}

void Appliance::Impl::ReadRecords(RunResult &result) const {
    result.out = ReadWhole(W("state/stdout")).value_or("");
    result.err = ReadWhole(W("state/stderr")).value_or("");
    auto mounts = ReadWhole(W("state/mounts"));
    if (!mounts && !result.timedOut) {
        throw std::runtime_error("kelosim: the appliance's mount table after the run is missing");
    }
    result.mountsAfter = mounts.value_or("");
    if (auto status = ReadWhole(W("state/status"))) {
        result.waitStatus = atoi(status->c_str());
    } else if (!result.timedOut) {
        throw std::runtime_error("kelosim: the appliance ended without a result");
    }
    std::istringstream sems(ReadWhole(W("state/semaphores")).value_or(""));
    std::string row;
    while (std::getline(sems, row)) {
        std::istringstream fields(row);
        SemaphoreSet set;
        fields >> set.key >> set.id;
        int value;
        while (fields >> value) {
            set.values.push_back(value);
        }
        result.semaphoresAfter.push_back(set);
    }
    result.hostCalls =
        ParseHostCalls(ReadWhole(W("sim/") + kHostCallsFile).value_or(std::string()));
}

}  // namespace kelosim

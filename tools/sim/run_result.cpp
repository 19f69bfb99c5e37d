#include "appliance.h"

#include <sys/wait.h>

namespace kelosim {

bool RunResult::Exited() const {
    return !timedOut && WIFEXITED(waitStatus);
}
int RunResult::ExitCode() const {
    return Exited() ? WEXITSTATUS(waitStatus) : -1;
}

std::vector<std::string> RunResult::Messages(int severity) const {
    std::vector<std::string> result;
    for (const auto &line : syslog) {
        if (severity < 0 || line.severity == severity) {
            result.push_back(line.message);
        }
    }
    return result;
}

bool RunResult::Logged(const std::string &text, int severity) const {
    for (const auto &message : Messages(severity)) {
        if (message.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace kelosim

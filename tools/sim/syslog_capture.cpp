#include "appliance_impl.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>

#include <cstdlib>
#include <cstring>

namespace kelosim {

using namespace detail;

namespace {

constexpr int kSyslogBufferBytes = 4 << 20;
constexpr std::size_t kDatagramMax = 8192;

SyslogLine ParseDatagram(const std::string &text) {
    SyslogLine line;
    std::size_t pos = 0;
    if (text.size() > 2 && text[0] == '<') {
        std::size_t close = text.find('>');
        if (close != std::string::npos) {
            int pri = atoi(text.substr(1, close - 1).c_str());
            line.severity = LOG_PRI(pri);
            line.facility = pri & LOG_FACMASK;
            pos = close + 1;
        }
    }
    // "Mmm dd hh:mm:ss " time stamp
    if (text.size() >= pos + 16 && text[pos + 3] == ' ' && text[pos + 6] == ' ' &&
        text[pos + 9] == ':' && text[pos + 15] == ' ') {
        pos += 16;
    }
    std::size_t sep = text.find(": ", pos);
    if (sep != std::string::npos) {
        line.ident = text.substr(pos, sep - pos);
        std::size_t bracket = line.ident.find('[');
        if (bracket != std::string::npos) {
            line.ident.resize(bracket);
        }
        line.message = text.substr(sep + 2);
    } else {
        line.message = text.substr(pos);
    }
    while (!line.message.empty() && line.message.back() == '\n') {
        line.message.pop_back();
    }
    return line;
}

}  // namespace

void Appliance::Impl::CreateSyslogSocket() {
    std::string path = W("devlog");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        throw std::runtime_error("kelosim: work directory path too long for a socket: " + path +
                                 " (set KELOSIM_WORKDIR to a shorter directory)");
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    syslogSocket.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!syslogSocket ||
        bind(syslogSocket.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        throw Fail("cannot bind the syslog socket");
    }
    int size = kSyslogBufferBytes;
    setsockopt(syslogSocket.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    chmod(path.c_str(), 0666);
}

void Appliance::Impl::DrainSyslog(std::vector<SyslogLine> &lines) {
    char buf[kDatagramMax];
    for (;;) {
        ssize_t n = recv(syslogSocket.get(), buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) {
            return;
        }
        lines.push_back(ParseDatagram(std::string(buf, static_cast<std::size_t>(n))));
    }
}

}  // namespace kelosim

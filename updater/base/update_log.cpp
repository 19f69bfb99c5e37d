/*
 * Puts the local time in front of a message and passes the line to the core library for the update
 * log. Null text or a failed allocation silently drops the message.
 */
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "core/core.h"
#include "updater/updater.h"

namespace {
// A stamp with a four-digit year takes 19 bytes, so 21 of the 24 are used.
constexpr std::size_t kLineSlack = 24;  // time stamp, tab and terminator
constexpr std::size_t kStampSize = 64;
}  // namespace

void UPDTWriteLog(const char *text) {
    if (text == nullptr) {
        return;
    }
    std::size_t size = strlen(text) + kLineSlack;
    std::unique_ptr<char[]> line(new (std::nothrow) char[size]);
    if (!line) {
        return;
    }
    char stamp[kStampSize] = {};
    time_t now = time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local) != nullptr) {
        strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    }
    snprintf(line.get(), size, "%s\t%s", stamp, text);
    (void)TLIBCErrorLogSet(kUpdateLogFile, line.get());
}

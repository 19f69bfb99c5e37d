// The PostgreSQL dump of old builds, after a successful staging: the new system upgrades the
// database from it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/core.h"
#include "core/owners.h"
#include "updater/base/log.h"
#include "updater/driver/post_actions.h"
#include "updater/updater.h"

namespace {

constexpr char kVersionPath[] = "/etc.defaults/VERSION";
constexpr char kBuildKey[] = "buildnumber";
constexpr int kBuildSize = 256;
// The last build whose PostgreSQL data must be dumped before the new system upgrades it.
constexpr long kLastDumpedBuild = 5873;
constexpr char kShell[] = "/bin/sh";
constexpr mode_t kScriptMode = 0700;

// Every line ends in a blank and a newline. Every expansion is quoted, so a database directory
// whose name holds blanks or shell characters stays one word. The database directory belongs
// to the database user: the output files are removed first and created only where nothing
// stands (noclobber), so a link planted there cannot make root write through it. The script
// fails when the dump failed, even when the stop succeeded.
constexpr char kDumpScriptText[] =
    "_PGDATA=\"/var/services/pgsql\" \n"
    "PGDATA=\"$(/usr/bin/readlink \"$_PGDATA\")\" \n"
    "[ -n \"$PGDATA\" ] || exit 1 \n"
    "if [ -e \"/usr/kelo/etc.defaults/rc.sysv/S20pgsql.sh\" ]; then \n"
    "    PGSCRIPT=\"/usr/kelo/etc.defaults/rc.sysv/S20pgsql.sh\" \n"
    "else \n"
    "    PGSCRIPT=\"/usr/kelo/etc.defaults/rc.sysv/pgsql.sh\" \n"
    "fi \n"
    "\"$PGSCRIPT\" start \n"
    "/bin/rm -f -- \"$PGDATA/pgsql-32bit.sql\" \"$PGDATA/pg_upgrade_dump.log\" \n"
    "set -C \n"
    "/usr/bin/pg_dumpall -U postgres --disable-triggers > \"$PGDATA/pgsql-32bit.sql\" "
    "2> \"$PGDATA/pg_upgrade_dump.log\" \n"
    "DUMPED=\"$?\" \n"
    "\"$PGSCRIPT\" stop \n"
    "STOPPED=\"$?\" \n"
    "[ \"$DUMPED\" -eq 0 ] || exit \"$DUMPED\" \n"
    "exit \"$STOPPED\" \n";

// Writes the whole text, continuing partial writes. False with errno set.
bool WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The script is root's and is run next: it is made anew, never opened where something
// already stands at its name (a link planted in "/tmp" would otherwise be written through).
bool CreateDumpScript() {
    kelo::UniqueFd fd(UPDTCreateFresh(kDumpScriptPath, kScriptMode));
    if (!fd) {
        return false;
    }
    // On a failed write the partial script is removed by the caller's failure end.
    return WriteAll(fd.get(), std::string_view(kDumpScriptText, sizeof kDumpScriptText - 1)) &&
           fd.close() == 0;
}

// Dumps when the installed build needs it: false when the dump was needed and failed.
bool DumpIfOldBuild() {
    char build[kBuildSize] = {};
    if (TLIBCFileGetKeyValue(kVersionPath, kBuildKey, build, sizeof build, 0) < 0) {
        UPDT_LOG_ERR("Failed to get build number");
        return false;
    }
    if (strtol(build, nullptr, 10) > kLastDumpedBuild) {
        unlink(kDumpScriptPath);
        return true;
    }
    if (!CreateDumpScript()) {
        UPDT_LOG_ERR("failed to create script for upgrading PostgreSQL [%m]");
        return false;
    }
    if (access(kDumpScriptPath, F_OK) != 0 || TLIBCExecl(kShell, kDumpScriptPath, nullptr) != 0) {
        UPDT_LOG_ERR("failed to dump database[0x%04X %s:%d]", UPDT_ERR_STATE);
        return false;
    }
    unlink(kDumpScriptPath);
    return true;
}

}  // namespace

void UPDTDumpDatabases() {
    if (!DumpIfOldBuild()) {
        unlink(kDumpScriptPath);
        UPDT_LOG_ERR("Failed to dump pgsql database.");
    }
}

// The pre-hooks that prepare the partner node of a high-availability pair for this node's
// upgrade: new branches for the partner's message-handler script, pushed to it, the upgrade
// notice, and the partner's disk information.
#include <unistd.h>

#include <string>

#include "core/core.h"
#include "updater/base/log.h"
#include "updater/hooks/ha_hooks.h"
#include "updater/hooks/hook_table.h"

namespace {

constexpr char kPackageTool[] = "/var/packages/DualNode/target/sbin/keloha";
constexpr char kSystemTool[] = "/usr/kelo/keloha/sbin/keloha";
constexpr char kPackagePassword[] = "--password-file=/var/packages/DualNode/etc/confsync/rsync.pw";
constexpr char kSystemPassword[] = "--password-file=/usr/kelo/keloha/etc/confsync/rsync.pw";
constexpr char kCrmNode[] = "/bin/crm_node";
constexpr char kSed[] = "/bin/sed";
constexpr char kRsync[] = "/usr/bin/rsync";
constexpr char kCp[] = "/bin/cp";
constexpr char kHealthy[] = "healthy";
constexpr char kUpgradeNotice[] = "UPDT_PRE";
constexpr char kRemoteDiskInfo[] = "/tmp/ha/info_hd.remote";
constexpr char kLocalDiskInfo[] = "/var/lib/ha/info_hd.remote";

constexpr std::size_t kStatusSize = 64;
constexpr std::size_t kRemoteNameSize = 1024;
constexpr std::size_t kRemoteAddressSize = 1024;
constexpr std::size_t kDestinationSize = 1024;

// What the common start learnt of the pair.
struct Partner {
    std::string name;
    std::string address;
};

enum class Start { Act, Skip, Fail };

// The opening both handler hooks share: whether this node should act, and on whom.
Start LearnHealthyPartner(const char *tool, Partner *partner) {
    std::string status;
    if (!HAReadToolWord(tool, "--status", kStatusSize, &status)) {
        UPDT_LOG_ERR("Failed to get HA status");
        return Start::Fail;
    }
    if (status != kHealthy) {
        UPDT_LOG_ERR("HA is not healthy(%s), skip run pre hook", status.c_str());
        return Start::Skip;
    }
    if (!HAReadToolWord(tool, "--remote-name", kRemoteNameSize, &partner->name)) {
        UPDT_LOG_ERR("Failed to get remote host name");
        return Start::Fail;
    }
    if (!HAReadToolLine(tool, "--remote-drbdip", kRemoteAddressSize, &partner->address) ||
        partner->address.empty()) {
        UPDT_LOG_ERR("Failed to get remote drbd ip");
        return Start::Fail;
    }
    return Start::Act;
}

// Adds a branch to the handler script and pushes the script to the partner, where it lands at
// the same path under the partner's module. 0 or -1.
int InsertAndPush(const char *insertion, const Partner &partner) {
    // An edit that failed leaves the partner's handler without the branch it is about to be
    // asked to run: sed's own failure counts as much as one to start it.
    if (HARunTool({kSed, "-i", insertion, kHAHandlerScript}) != 0) {
        UPDT_LOG_ERR("Failed to sed file: %s", kHAHandlerScript);
        return -1;
    }
    std::string destination = "root@" + partner.address + "::keloha_root";
    if (destination.size() >= kDestinationSize) {
        destination.resize(kDestinationSize - 1);
    }
    if (HARunTool({kRsync, "--port=874", "-ltsRcp",
                   HAPackageInstalled() ? kPackagePassword : kSystemPassword, kHAHandlerScript,
                   destination}) != 0) {
        UPDT_LOG_ERR("Failed to sync the updated handle ais file to remote");
        return -1;
    }
    return 0;
}

bool ActiveNode() {
    return TLIBCHAIsRunning() && TLIBCHAIsActiveNode();
}

// The work both handler hooks share once they act: the common start, the branch added and the
// script pushed. 1 when the partner has the new script, 0 when the pair is not healthy (nothing
// to do), -1 on failure.
int LearnPartnerAndPush(const char *tool, const char *insertion, Partner *partner) {
    switch (LearnHealthyPartner(tool, partner)) {
        case Start::Skip:
            return 0;
        case Start::Fail:
            return -1;
        case Start::Act:
            break;
    }
    return InsertAndPush(insertion, *partner) == 0 ? 1 : -1;
}

}  // namespace

int PreHookHAPatchCheckHandler() {
    if (!ActiveNode() || !HAPackageInstalled()) {
        return 0;
    }
    Partner partner;
    return LearnPartnerAndPush(kPackageTool, HAPatchCheckInsertion(), &partner) < 0 ? -1 : 0;
}

int PreHookHAUpgradeHandler() {
    if (!ActiveNode() || HAPackageInstalled()) {
        return 0;
    }
    Partner partner;
    int pushed = LearnPartnerAndPush(kSystemTool, HAUpgradeNoticeInsertion(), &partner);
    if (pushed <= 0) {
        return pushed;
    }
    // The partner must learn of the upgrade: a notice refused or lost fails the hook as much
    // as one that could not be sent.
    if (HARunTool({kCrmNode, "--node=" + partner.name, std::string("--mesg=") + kUpgradeNotice}) !=
        0) {
        UPDT_LOG_ERR("Failed to send ais to remote");
        return -1;
    }
    return 0;
}

int PreHookHARemoteDiskInfo() {
    if (!TLIBCHAIsRunning()) {
        return 0;
    }
    if (HARunTool({kCp, kRemoteDiskInfo, kLocalDiskInfo}) != 0) {
        UPDT_LOG_ERR("Failed to copy %s", kRemoteDiskInfo);
    }
    return 0;
}

// The branches the pre-hooks add to the pair's message-handler script, as sed expressions.
//
// Each branch is plain shell run by the handler on the partner node, with the message file as
// "$1". Everything it takes from a message (the requester's process id, the patch path) is
// quoted wherever it is expanded, and only a regular file is ever deleted by a path that came
// in a message. Files the branch writes under "/tmp" are removed first and created with
// noclobber, so a file or link planted there is never written through.
//
// An expression inserts its branch before the script's own label; the inserted label matches
// that address too, so each expression first skips every line from its own marker comment on:
// a script edited before keeps exactly the one branch added then, ahead of the original.
#include <string>

#include "updater/hooks/ha_hooks.h"

namespace {

constexpr char kPatchCheckMarker[] = "# updater: patch check branch";
constexpr char kPatchCheckLabel[] = "\"P_CHKREQ\")";
constexpr char kPatchCheckBranch[] = R"SH(
"P_CHKREQ")
	keloha_log info "[check patch_new]"
	(
		set -C
		msg="$1"
		requester=$(dd if="$msg" bs=1 skip=8 count=8 2>/dev/null | tr -d ' ')
		patch=$(dd if="$msg" bs=1 skip=16 count=496 2>/dev/null | tr -d '[:cntrl:]')
		response="/tmp/ha/.ha.patch.check.$$"
		rm -f -- "$response"
		printf 'P_CHKRES\n%s\n' "$requester" > "$response"
		size=$(wc -c < "$patch" 2>/dev/null)
		size=${size:-0}
		version=$(/usr/kelo/bin/kelogetkeyvalue /etc.defaults/VERSION productversion)
		[ "$version" = "6.2.2" ] || size=$((size / 2))
		rm -f /tmp/server.pat.size
		echo "$size" > /tmp/server.pat.size
		answer=$(/usr/kelo/bin/kelowebapi --exec api=KELO.Core.Upgrade method=status | jq -c .)
		rm -f /tmp/server.pat.size
		result=0
		allowed=$(printf '%s' "$answer" | jq '.data.allow_upgrade == true' 2>/dev/null)
		if [ "$allowed" != "true" ]; then
			keloha_log err "$answer"
			if printf '%s' "$answer" | grep -q -F 'no enough volume space'; then
				result=2
				keloha_log err "$(df -h)"
			else
				result=1
			fi
		elif ! output=$(/usr/kelo/sbin/keloupgrade --check-pat "$patch" 2>&1); then
			keloha_log err "check patch failed"
			keloha_log err "$output"
			result=3
		fi
		if [ "$result" -ne 0 ]; then
			keloha_log err "check-pat failed: keloupgrade --check-pat fail"
			keloha_log err "$(df -h)"
			if [ -f "$patch" ] && [ ! -L "$patch" ]; then rm -f -- "$patch"; fi
		fi
		printf '%s' "$result" >> "$response"
		crm_node --node="$REMOTE_HOST" --mesg="-fIlE-:$response"
		rm -f -- "$response"
		if [ -f "$msg" ] && [ ! -L "$msg" ]; then rm -f -- "$msg"; fi
	) &
	;;)SH";

constexpr char kUpgradeNoticeMarker[] = "# updater: upgrade notice branch";
constexpr char kUpgradeNoticeLabel[] = "\"STRUCT  \")";
constexpr char kUpgradeNoticeBranch[] = R"SH(
"UPDT_PRE")
	keloha_log info "[UPDT_PRE]"
	(
		node=$("$HA_PREFIX/sbin/keloha" --local-name)
		until { [ -e /upd@te.pat ] || [ -e /upd@te_passv.pat ]; } && [ -n "$node" ] &&
			/bin/crm status | grep -w -F -e "$node" | grep -q -F standby; do
			sleep 1
		done
		count=0
		while :; do
			if [ -e /tmp/ha/ha_remote_busy ]; then rm -f /tmp/ha/ha_remote_busy; fi
			if [ "$count" -lt 10 ]; then
				count=$((count + 1))
				sleep 1
			elif /bin/crm status | grep -w -F -e "$node" | grep -q -F Online; then
				break
			else
				count=0
			fi
		done
	) &
	;;)SH";

// sed's one-line insert takes line breaks as "\n" and a backslash as "\\".
std::string Escaped(const std::string &text) {
    std::string escaped;
    for (char c : text) {
        if (c == '\n') {
            escaped += "\\n";
        } else if (c == '\\') {
            escaped += "\\\\";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

// The marker opens the inserted text, ahead of the inserted label: the skip starts before the
// first line that could match the address again.
std::string Insertion(const char *marker, const char *label, const char *branch) {
    return std::string("/^") + marker + "$/,$b\n/" + label + "/i " +
           Escaped(std::string(marker) + branch);
}

}  // namespace

const char *HAPatchCheckInsertion() {
    static const std::string expression =
        Insertion(kPatchCheckMarker, kPatchCheckLabel, kPatchCheckBranch);
    return expression.c_str();
}

const char *HAUpgradeNoticeInsertion() {
    static const std::string expression =
        Insertion(kUpgradeNoticeMarker, kUpgradeNoticeLabel, kUpgradeNoticeBranch);
    return expression.c_str();
}

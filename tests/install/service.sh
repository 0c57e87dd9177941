#!/bin/sh
# The systemd unit of the image: systemd-analyze accepts it (skipped with a message where
# systemd-analyze is missing), it starts the daemon again whenever it ends, and none of its
# hardening takes away what the daemon needs.
#   service.sh BUILD_DIR SOURCE_DIR
. "$(dirname "$0")/lib.sh"
need_stage
unit=$stage/lib/systemd/system/ata.service
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Every value given to KEY in [Service], in order, on one line.
setting() {
    awk -v key="$1" '/^\[/ { service = ($0 == "[Service]"); next }
        service && index($0, key "=") == 1 { printf "%s ", substr($0, length(key) + 2) }' "$unit" |
        sed 's/ *$//'
}

has_word() {
    case " $1 " in
        *" $2 "*) return 0 ;;
    esac
    return 1
}

# A capability is kept when the bounding set is a list of removals (~) that does not name
# it, or a list that names it.
cap_kept() {
    set_=$(setting CapabilityBoundingSet)
    [ -z "$set_" ] && return 0
    case $set_ in
        "~"*) ! has_word "${set_#\~}" "$1" ;;
        *) has_word "$set_" "$1" ;;
    esac
}

start=$(setting ExecStart)
program=${start%% *}
[ -x "$stage$program" ] || fail "ExecStart names $program, which the image does not hold"
[ "$(setting Restart)" = always ] || fail "Restart=$(setting Restart): the daemon must come back whenever it ends"
case $(setting Type) in
    forking)
        case " $start " in
            *" -f "* | *" --foreground "*) fail "Type=forking, but ExecStart keeps the daemon in the foreground" ;;
        esac
        ;;
    *) fail "Type=$(setting Type): only a detached daemon logs to syslog by itself" ;;
esac

# What the daemon needs, and the settings that would take it away.
for rule in \
    "PrivateDevices yes|true|on|1:the DSP, GPIO and serial device nodes" \
    "DevicePolicy strict|closed:the DSP, GPIO and serial device nodes" \
    "ProtectClock yes|true|on|1:the device nodes (it implies a device allow-list)" \
    "PrivateTmp yes|true|on|1:the /tmp it shares with the voice agent" \
    "PrivateUsers yes|true|on|1:signalling the voice agent" \
    "ProtectProc invisible|noaccess|ptraceable:finding the voice agent in /proc" \
    "ProcSubset pid:the interface addresses under /proc" \
    "PrivateNetwork yes|true|on|1:group mode and the interface addresses" \
    "User .*:the root it needs for the devices and the voice agent"; do
    key=${rule%% *}
    rest=${rule#* }
    bad=${rest%%:*}
    need=${rest#*:}
    value=$(setting "$key")
    [ -n "$value" ] && echo "$value" | grep -Eqx "$bad" && fail "$key=$value takes away $need"
done
if [ "$(setting DeviceAllow)" != "" ]; then
    fail "DeviceAllow=$(setting DeviceAllow) shuts away every device it does not list"
fi
case $(setting ProtectSystem) in
    strict)
        for dir in /etc /tmp; do
            has_word "$(setting ReadWritePaths)" "$dir" ||
                fail "ProtectSystem=strict without $dir in ReadWritePaths"
        done
        ;;
    full) fail "ProtectSystem=full makes /etc read-only: no settings saves, no /etc/ipin" ;;
esac
for cap in CAP_KILL CAP_SYS_BOOT CAP_DAC_OVERRIDE; do
    cap_kept "$cap" || fail "CapabilityBoundingSet takes $cap away"
done
families=$(setting RestrictAddressFamilies)
if [ -n "$families" ]; then
    for family in AF_UNIX AF_INET AF_NETLINK; do
        has_word "$families" "$family" || fail "RestrictAddressFamilies leaves out $family"
    done
fi
filter=$(setting SystemCallFilter)
if [ -n "$filter" ]; then
    has_word "$filter" @reboot || fail "SystemCallFilter leaves out @reboot, which the reboot program needs"
    [ "$(setting SystemCallErrorNumber)" != "" ] ||
        fail "SystemCallFilter without SystemCallErrorNumber kills the daemon at the first call left out"
fi
grep -q '/etc/ipin' "$unit" || fail "the unit does not make the control pipe /etc/ipin"

if ! command -v systemd-analyze >/dev/null 2>&1; then
    echo "SKIP: systemd-analyze is not installed (Debian package systemd): the unit was checked" \
        "by the rules above but not verified"
    [ "$failures" -eq 0 ] && exit 77
    finish
fi
# The unit names the board's /sbin/ata; verify a copy that names the staged one, with the
# image's manuals for its Documentation= lines.
mkdir "$work/unit"
sed "s|^ExecStart=$program|ExecStart=$stage$program|" "$unit" >"$work/unit/ata.service"
grep -q "^ExecStart=$stage$program" "$work/unit/ata.service" || fail "could not point ExecStart at the image"
MANPATH=$stage/usr/share/man systemd-analyze verify "$work/unit/ata.service" >"$work/verify" 2>&1 ||
    fail "systemd-analyze verify failed:"
if [ -s "$work/verify" ]; then
    fail "systemd-analyze verify reports:"
    cat "$work/verify" >&2
fi
finish

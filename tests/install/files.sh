#!/bin/sh
# The staged image holds every file of a board, and nothing else, with the modes a board
# needs; the installed files are the built and shipped ones; the shipped settings are sound,
# leave group mode off, set no password and fit the board's prompts and GPIO lines.
#   files.sh BUILD_DIR SOURCE_DIR
. "$(dirname "$0")/lib.sh"
need_stage

prompts="login_fail passwd enter wrong_pw music digit/0 digit/1 digit/2 digit/3 digit/4
digit/5 digit/6 digit/7 digit/8 digit/9 digit/dot"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

{
    cat <<'LIST'
d 755 etc
f 600 etc/ata.conf
f 644 etc/ata.conf.factory
d 755 etc/init.d
f 755 etc/init.d/ata
d 755 lib
d 755 lib/systemd
d 755 lib/systemd/system
f 644 lib/systemd/system/ata.service
d 755 sbin
f 755 sbin/ata
f 755 sbin/ata-cfg
d 755 usr
d 755 usr/au
d 755 usr/au/digit
d 755 usr/bin
f 755 usr/bin/ata-sim
d 755 usr/share
d 755 usr/share/man
d 755 usr/share/man/man1
f 644 usr/share/man/man1/ata-sim.1
d 755 usr/share/man/man8
f 644 usr/share/man/man8/ata-cfg.8
f 644 usr/share/man/man8/ata.8
LIST
    (cd "$source_dir/sim/prompts" && find . -type f \( -name '*.en' -o -name '*.au' \)) |
        sed 's|^\./|f 644 usr/au/|'
} | sort -k3 >"$work/expected"
(cd "$stage" && find . -mindepth 1 -printf '%y %m %P\n') | sort -k3 >"$work/actual"
if ! diff "$work/expected" "$work/actual" >"$work/diff"; then
    fail "the image differs from the expected files and modes (< expected, > staged):"
    cat "$work/diff" >&2
fi

for pair in "sbin/ata ata" "sbin/ata-cfg ata-cfg" "usr/bin/ata-sim ata-sim" \
    "etc/ata.conf packaging/ata.conf" "etc/ata.conf.factory packaging/ata.conf" \
    "etc/init.d/ata packaging/ata.init" "lib/systemd/system/ata.service packaging/ata.service"; do
    set -- $pair
    case $2 in
        */*) origin=$source_dir/$2 ;;
        *) origin=$build/$2 ;;
    esac
    cmp -s "$stage/$1" "$origin" || fail "$1 is not a copy of $origin"
done
(cd "$source_dir/sim/prompts" && find . -type f \( -name '*.en' -o -name '*.au' \)) |
    while read -r f; do
        cmp -s "$stage/usr/au/$f" "$source_dir/sim/prompts/$f" || echo "$f"
    done >"$work/changed"
[ -s "$work/changed" ] && fail "prompts not copied as they are: $(cat "$work/changed")"

v_ata=$("$stage/sbin/ata" --version)
v_cfg=$("$stage/sbin/ata-cfg" --version)
[ "${v_ata#ata }" = "${v_cfg#ata-cfg }" ] && [ -n "${v_ata#ata }" ] ||
    fail "versions differ: '$v_ata', '$v_cfg'"

# The settings as the board's store reads them, on a copy of the image's /etc.
root=$work/root
mkdir -p "$root/tmp"
cp -a "$stage/etc" "$root/etc"
cfg() {
    "$stage/sbin/ata-cfg" --root "$root" "$@"
}
cfg list --show-secrets >"$work/settings" 2>"$work/settings.log" || fail "ata-cfg list failed"
[ -s "$work/settings.log" ] &&
    fail "the store complained about the shipped settings: $(cat "$work/settings.log")"
grep -v '^@' "$work/settings" >"$work/shipped"
[ -s "$work/shipped" ] || fail "no settings read from etc/ata.conf"
value() {
    sed -n "s/^$1=//p" "$work/shipped"
}

secrets=$(grep -i -e '^[^=]*PASSWD[^=]*=' -e '^[^=]*PASSWORD[^=]*=' "$work/shipped")
[ -n "$secrets" ] || fail "no password keys in the settings: the file cannot show that none is set"
echo "$secrets" | grep -v '=$' >"$work/set_secrets"
[ -s "$work/set_secrets" ] && fail "a password is built in: $(cut -d= -f1 "$work/set_secrets")"
case $(value GROUP_MODE) in
    CLI | SVR) fail "group mode is on: GROUP_MODE=$(value GROUP_MODE)" ;;
esac

lines=$(value TELPORT)
case $lines in
    [1-8]) ;;
    *) fail "TELPORT is '$lines', not a line count of 1 to 8" ;;
esac
case $(value ENDPOINT_TYPE) in
    SIP | H323) ;;
    *) fail "ENDPOINT_TYPE is '$(value ENDPOINT_TYPE)', neither SIP nor H323" ;;
esac

# Every line has an LED of its own, on a GPIO line that drives nothing else.
used="power:$(value GSM_PW) reset:$(value GSM_RESET) status:$(value GSM_ST)"
n=1
while [ "$n" -le "${lines:-0}" ] && [ "$n" -le 8 ]; do
    led=$(value "O_L${n}_LED")
    if [ -z "$led" ]; then
        fail "line $n has no LED (O_L${n}_LED)"
    else
        for u in $used; do
            [ "${u#*:}" = "$led" ] && fail "O_L${n}_LED=$led is also the ${u%%:*} line"
        done
        used="$used led$n:$led"
    fi
    n=$((n + 1))
done

# Each prompt the daemon plays is there in the shipped language and as the fallback.
lang=$(value LANG)
for p in $prompts; do
    for suffix in au ${lang:+"$lang"}; do
        [ -s "$stage/usr/au/$p.$suffix" ] || fail "no prompt usr/au/$p.$suffix"
    done
done

# The factory file restores the shipped settings.
cfg set TELPORT 1 --save 2>>"$work/settings.log" || fail "ata-cfg set --save failed"
cfg reset 2>>"$work/settings.log" || fail "ata-cfg reset failed"
cfg list --show-secrets 2>>"$work/settings.log" | grep -v '^@' >"$work/after_reset"
diff "$work/shipped" "$work/after_reset" >/dev/null ||
    fail "after ata-cfg reset the settings differ from the shipped ones"

finish

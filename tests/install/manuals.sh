#!/bin/sh
# Each installed manual renders with man and no warning, is found by man in the image's
# manual tree, and says what the program's --help says: the same synopsis, and the same
# options and commands, so that neither can change without the other.
#   manuals.sh BUILD_DIR SOURCE_DIR
. "$(dirname "$0")/lib.sh"
need_stage
export LC_ALL=C
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mantree=$stage/usr/share/man

# The heads of --help: option and command lines start a little indented, with their
# explanation two spaces or more further on; continuation lines are indented deeper.
help_heads() {
    "$1" --help | awk '{ head = $0; sub(/^ +/, "", head); indent = length($0) - length(head) }
        indent >= 1 && indent <= 6 && head ~ /^[-a-z]/ { sub(/  .*/, "", head); print head }'
}

# The tags of the .TP entries under OPTIONS and COMMANDS, rendered by groff itself so that
# fonts and escapes come out as a reader sees them.
manual_heads() {
    awk '/^\.SH/ { section = $2 }
         prev == ".TP" && (section == "OPTIONS" || section == "COMMANDS") { print ".PP"; print }
         { prev = $0 }' "$1" >"$work/tags"
    { echo '.TH T 1'; cat "$work/tags"; } | groff -man -Tascii -P-cbou 2>/dev/null |
        awk '/^       [^ ]/ { sub(/^ +/, ""); sub(/ +$/, ""); print }'
}

# "-r, --root DIR" is the options "-r DIR" and "--root DIR"; commands stay as they are.
normalise() {
    awk '/^-/ {
            n = split($0, spelling, ", ")
            arg = spelling[n]
            if (sub(/^[^ ]+ /, "", arg) == 0)
                arg = ""
            for (i = 1; i <= n; i++) {
                name = spelling[i]
                sub(/ .*/, "", name)
                print "option " name (arg == "" ? "" : " " arg)
            }
            next
         }
         { print "command " $0 }' | sort
}

synopsis_of_manual() {
    MANWIDTH=200 man -l "$1" 2>/dev/null |
        awk '/^[A-Z]/ { in_synopsis = ($0 == "SYNOPSIS"); next }
             in_synopsis && NF { sub(/^ +/, ""); printf "%s ", $0 }' | sed 's/ *$//; s/  */ /g'
}

synopsis_of_help() {
    "$1" --help | head -n 1 | sed 's/^[Uu]sage: *//; s|^[^ ]*/||'
}

for entry in "sbin/ata man8/ata.8" "sbin/ata-cfg man8/ata-cfg.8" "usr/bin/ata-sim man1/ata-sim.1"; do
    set -- $entry
    program=$stage/$1
    manual=$mantree/$2
    name=${2#*/}
    name=${name%.*}
    section=${2%%/*}
    section=${section#man}

    MANWIDTH=80 man --warnings -l "$manual" >"$work/page" 2>"$work/warnings" ||
        fail "man -l $2 failed"
    [ -s "$work/warnings" ] && fail "man -l $2 warns: $(cat "$work/warnings")"
    grep -q "^ *$name - " "$work/page" || fail "$2 has no NAME line for $name"
    MANWIDTH=80 man -M "$mantree" "$section" "$name" >"$work/found" 2>/dev/null ||
        fail "man -M finds no $name($section) in the image"
    cmp -s "$work/page" "$work/found" || fail "man $section $name shows another page than $2"

    help_syn=$(synopsis_of_help "$program")
    man_syn=$(synopsis_of_manual "$manual")
    [ "$help_syn" = "$man_syn" ] ||
        fail "$name: --help shows usage '$help_syn', the manual's synopsis is '$man_syn'"

    help_heads "$program" | normalise >"$work/help"
    manual_heads "$manual" | normalise >"$work/manual"
    [ -s "$work/help" ] || fail "$name: no options found in --help"
    if ! diff "$work/help" "$work/manual" >"$work/diff"; then
        fail "$name: --help and $2 list different options or commands (< help, > manual):"
        cat "$work/diff" >&2
    fi
done
finish

#!/bin/sh
# The init script of the image, run against a stand-in daemon in a temporary root: under
# the system's sh and, where BusyBox is installed, under BusyBox's shell and tools. Nothing
# of the real system is touched: the script's daemon, run directory, defaults, logger and
# control pipe are all under the root, and only processes started there are signalled, each
# by its pid.
#   init.sh BUILD_DIR SOURCE_DIR
. "$(dirname "$0")/lib.sh"
need_stage
script=$stage/etc/init.d/ata
work=$(mktemp -d)

# A process of one of the temporary roots: a supervisor, a stand-in or a stray of the test.
ours() {
    [ -r "/proc/$1/cmdline" ] && tr '\000' ' ' <"/proc/$1/cmdline" 2>/dev/null | grep -q "$work/"
}

cleanup() {
    # Supervisors first, so that none starts a stand-in again.
    for pid in $(cat "$work"/*/pids 2>/dev/null); do
        ours "$pid" && tr '\000' ' ' <"/proc/$pid/cmdline" | grep -q " supervise " &&
            kill -KILL "$pid" 2>/dev/null
    done
    for pid in $(cat "$work"/*/pids 2>/dev/null); do
        ours "$pid" && kill -KILL "$pid" 2>/dev/null
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' HUP INT PIPE TERM

# The stand-in daemon: reports its start on the events pipe, logs a line, and waits for a
# signal: SIGTERM ends it (unless the root holds "stuck"), SIGUSR1 makes it end with status 7
# as the real daemon ends after failed DSP reads; "--bad" makes it refuse its options.
make_root() {
    root=$work/$1
    mkdir -p "$root/sbin" "$root/bin" "$root/run" "$root/etc"
    mkfifo "$root/events" "$root/hold"
    cat >"$root/sbin/ata" <<STANDIN
#!/bin/sh
echo \$\$ >>"$root/pids"
echo "start \$\$ \$*" >>"$root/daemon.log"
case " \$* " in
    *" --bad "*) echo "up \$\$ \$*" >"$root/events"; exit 2 ;;
esac
if [ -e "$root/stuck" ]; then
    trap '' TERM
else
    trap 'echo "term \$\$" >>"$root/daemon.log"; exit 0' TERM
fi
trap 'exit 7' USR1
echo "hello from \$\$" >&2
echo "up \$\$ \$*" >"$root/events"
exec 3<>"$root/hold"
read -r never <&3
STANDIN
    cat >"$root/bin/logger" <<STANDIN
#!/bin/sh
echo \$\$ >>"$root/pids"
tag= prio=
while [ \$# -gt 0 ]; do
    case \$1 in
        -t) tag=\$2; shift 2 ;;
        -p) prio=\$2; shift 2 ;;
        *) break ;;
    esac
done
if [ \$# -gt 0 ]; then
    echo "\$tag \$prio \$*" >>"$root/syslog"
    echo "note \$*" >"$root/events"
else
    while IFS= read -r line; do
        echo "\$tag \$prio \$line" >>"$root/syslog"
    done
fi
STANDIN
    chmod 755 "$root/sbin/ata" "$root/bin/logger"
    echo 'ATA_OPTS="--log-level 5"' >"$root/default"
    : >"$root/pids"
}

# The init script with everything pointed into the root; output in $out, status in $rc.
init() {
    out=$(timeout 30 env DAEMON="$root/sbin/ata" RUNDIR="$root/run" DEFAULTS="$root/default" \
        LOGGER="$root/bin/logger" IPIN="$root/etc/ipin" INIT_SH="$shell" RESTART_DELAY=0 \
        STOP_TIMEOUT=1 PATH="$path" "$shell" "$script" "$@" 2>&1)
    rc=$?
}

# $1: what the command is expected to say, $2: its exit status.
init_says() {
    case $out in
        *"$1"*) ;;
        *) fail "$shell_name: '$what' says '$out', not '$1'" ;;
    esac
    [ "$rc" -eq "$2" ] || fail "$shell_name: '$what' exits with $rc, not $2"
}

# Runs the init script; the supervisor it names is noted for the clean-up at once.
run() {
    what=$*
    init "$@"
    supervisor >/dev/null
}

supervisor() {
    pid=
    [ -r "$root/run/ata.pid" ] && read -r pid <"$root/run/ata.pid"
    [ -n "$pid" ] && echo "$pid" >>"$root/pids"
    echo "$pid"
}

# The next line on the events pipe, within 10 s; $1 is the pattern it must match. Sets
# event, and the stand-in's pid in event_pid.
expect_event() {
    event=$(timeout 10 sh -c 'IFS= read -r line <"$1" && printf "%s\n" "$line"' sh "$root/events")
    event_pid=$(echo "$event" | awk '$1 == "up" { print $2 }')
    case $event in
        $1) return 0 ;;
    esac
    fail "$shell_name: after '$what' the event was '$event', not '$1'"
    return 1
}

running() {
    ours "$1" && tr '\000' ' ' <"/proc/$1/cmdline" | grep -q "$2"
}

gone() {
    for p in "$@"; do
        [ -n "$p" ] && ours "$p" && fail "$shell_name: pid $p still runs after '$what'"
    done
}

scenario() {
    shell_name=$1
    shell=$2
    path=$3
    make_root "$shell_name"

    "$shell" -n "$script" || fail "$shell_name: $shell -n finds errors in the init script"

    run status
    init_says "not running" 3

    run start
    init_says "started" 0
    [ -p "$root/etc/ipin" ] && [ "$(stat -c %a "$root/etc/ipin")" = 600 ] ||
        fail "$shell_name: start did not make the control pipe with mode 600"
    s1=$(supervisor)
    expect_event "up * --foreground --log-level 5" || return
    d1=$event_pid
    running "$s1" "supervise $root/sbin/ata" || fail "$shell_name: the pid file does not name the supervisor"
    run status
    init_says "running (pid $s1)" 0
    run start
    init_says "already running (pid $s1)" 0
    [ "$(supervisor)" = "$s1" ] || fail "$shell_name: a second start replaced the supervisor"

    what="the daemon ending with status 7"
    kill -USR1 "$d1"
    expect_event "note ata ended with status 7; starting it again in 0 s" || return
    expect_event "up * --foreground --log-level 5" || return
    d2=$event_pid
    [ "$d2" != "$d1" ] || fail "$shell_name: no new daemon after it ended"
    [ "$(supervisor)" = "$s1" ] || fail "$shell_name: the supervisor changed when the daemon ended"

    run restart
    init_says "started" 0
    expect_event "up * --foreground --log-level 5" || return
    d3=$event_pid
    s2=$(supervisor)
    [ "$s2" != "$s1" ] || fail "$shell_name: restart kept the old supervisor"
    gone "$s1" "$d2"
    grep -qx "term $d2" "$root/daemon.log" || fail "$shell_name: restart did not stop the daemon by SIGTERM"

    run stop
    init_says "stopped" 0
    gone "$s2" "$d3"
    grep -qx "term $d3" "$root/daemon.log" || fail "$shell_name: stop did not stop the daemon by SIGTERM"
    [ -e "$root/run/ata.pid" ] && fail "$shell_name: stop left the pid file"
    for d in "$d1" "$d2" "$d3"; do
        grep -qx "ata daemon.info hello from $d" "$root/syslog" ||
            fail "$shell_name: the output of daemon $d did not reach logger with the ident ata"
    done
    grep -qx "ata daemon.notice ata ended with status 7; starting it again in 0 s" "$root/syslog" ||
        fail "$shell_name: the restart was not logged"
    run stop
    init_says "not running" 0

    # A pid file left from before a power cut, naming a process that is not the supervisor.
    sh -c 'trap "exit 0" TERM; exec 3<>"$1"; read -r x <&3' sh "$root/hold" &
    other=$!
    echo "$other" >>"$root/pids"
    echo "$other" >"$root/run/ata.pid"
    run status
    init_says "not running" 3
    run stop
    init_says "not running" 0
    running "$other" hold || fail "$shell_name: stop signalled a process that is not the supervisor"
    run start
    init_says "started" 0
    expect_event "up *" || return
    d4=$event_pid
    s3=$(supervisor)
    run stop
    init_says "stopped" 0
    gone "$s3" "$d4"
    kill -TERM "$other"
    wait "$other"

    what="the supervisor killed under the daemon"
    run start
    expect_event "up *" || return
    d5=$event_pid
    s4=$(supervisor)
    kill -KILL "$s4"
    run status
    init_says "running without its supervisor (pid $d5)" 0
    run start
    init_says "stop it first" 1
    run stop
    init_says "stopped" 0
    gone "$d5"
    grep -qx "term $d5" "$root/daemon.log" || fail "$shell_name: stop did not end the daemon left alone"

    what="start with the daemon deaf to SIGTERM"
    : >"$root/stuck"
    run start
    expect_event "up *" || return
    d6=$event_pid
    s5=$(supervisor)
    run stop
    init_says "killed" 0
    gone "$s5" "$d6"
    rm -f "$root/stuck"

    echo 'ATA_OPTS="--bad"' >"$root/default"
    run start
    expect_event "up * --foreground --bad" || return
    expect_event "note ata refused its options (--bad); not started again" || return
    s6=$(supervisor)
    run stop
    [ "$(grep -c '^start ' "$root/daemon.log")" -eq 7 ] ||
        fail "$shell_name: the daemon started $(grep -c '^start ' "$root/daemon.log") times, not 7"
    gone "$s6"

    what="the end of the scenario"
    gone $(cat "$root/pids")
}

scenario sh /bin/sh "$PATH"
if command -v busybox >/dev/null 2>&1; then
    bb=$work/busybox
    mkdir "$bb"
    for applet in $(busybox --list); do
        ln -s "$(command -v busybox)" "$bb/$applet"
    done
    scenario busybox "$bb/sh" "$bb"
else
    echo "note: BusyBox is not installed; the init script ran under /bin/sh only"
fi
finish

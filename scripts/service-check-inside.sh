#!/bin/bash
# Runs inside the container that scripts/ci-service.sh boots: the packages in /check/debs
# installed, tovrin-guard's service in front of tovrin-sim, and what a robot gets when its
# operator's link is cut, its console is killed, the guard gets SIGHUP, is restarted, or
# hangs. The truth is tovrin-sim's log: the velocity commands each of the guard's
# connections delivered. Prints one line per check; the journal goes to
# /check/out/journal.txt.
set -euo pipefail

sim_log=/run/tovrin-sim.log
guard_log=/var/log/tovrin-guard/events.log
failures=0

say() { echo "service-check: $*"; }
fail() {
    echo "service-check: FAILED: $*" >&2
    failures=$((failures + 1))
}
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

# Waits up to $1 seconds for the command after it to succeed.
within() {
    local limit=$1
    shift
    local end=$(($(date +%s%N) + ${limit%.*} * 1000000000))
    until "$@"; do
        (($(date +%s%N) < end)) || return 1
        sleep 0.05
    done
}

# --- A Player client in bash: it opens position2d:0 and sends velocity commands stamped
# 0 (no lateness check). XDR: a 40-byte header (host, robot, interface, index, type,
# subtype, time, seq, size), then the body.
u32() { printf '%08x' "$1"; }
header() { echo "$(u32 0)$(u32 0)$(u32 "$1")$(u32 "$2")$(u32 "$3")$(u32 "$4")$(printf '%016x' 0)$(u32 0)$(u32 "$5")"; }
# player REQ DEV: position2d:0, open mode, no driver name.
open_request="$(header 1 0 3 3 28)$(u32 0)$(u32 0)$(u32 4)$(u32 0)$(u32 1)$(u32 0)$(u32 0)"
# position2d CMD VEL: px 0.3 m/s (an IEEE double), py 0, pa 0, motor state 1.
drive_command="$(header 4 0 2 1 28)3fd3333333333333$(printf '%032x' 0)$(u32 1)"

# Starts a client in a process group of its own that connects to $1, opens the base and
# drives; prints the group's id. Its reader keeps the socket drained.
start_client() {
    setsid bash -c '
        bytes() { printf "$(sed "s/../\\\\x&/g" <<<"$1")"; }
        exec 3<>"/dev/tcp/$1/6666" || exit 1
        cat <&3 >/dev/null &
        bytes "$2" >&3
        sleep 0.2
        bytes "$3" >&3
        exec sleep 600' _ "$1" "$open_request" "$drive_command" </dev/null >/dev/null 2>&1 &
    echo $!
}

# tovrin-sim's clients are the guard's upstream connections, numbered from 1.
sim_clients() { grep -c '"event":"connect"' "$sim_log" || true; }
# The px of the velocity commands tovrin-sim took from its client $1, one a line.
commands_of() {
    grep "\"client\":$1," "$sim_log" | grep '"event":"message"' | grep '"type":2,' |
        grep '"interf":4,' | sed -n 's/.*"px":\([^,]*\),.*/\1/p' || true
}
last_command() { commands_of "$1" | tail -1; }
driving() { [[ $(last_command "$1") == 0.3 ]]; }
stopped() { [[ $(commands_of "$1" | tail -1) == 0 ]]; }
sim_gone() { grep "\"client\":$1," "$sim_log" | grep -q '"event":"disconnect"'; }
# tovrin-sim's own stops (of a robot whose commander went), counted: its line names no client.
sim_stops() { grep -c '"event":"robot stopped"' "$sim_log" || true; }
sim_stopped_since() { (($(sim_stops) > $1)); }

# A new client through the guard; sets $client (tovrin-sim's number for it) and $pgid.
drive_through_guard() {
    local before
    before=$(sim_clients)
    pgid=$(start_client "${1:-127.0.0.1}")
    client=$((before + 1))
    within 5 driving "$client" || {
        fail "client $client does not drive through the guard"
        return 1
    }
}

main_pid() { systemctl show -P MainPID tovrin-guard; }
journal_cursor() { journalctl -n 1 --show-cursor -q -o cat --no-pager | sed -n 's/^-- cursor: //p'; }
journal_since() { journalctl -u tovrin-guard --after-cursor="$1" -o cat --no-pager; }
set_args() {
    echo "TOVRIN_GUARD_ARGS=\"$*\"" >/etc/default/tovrin-guard
}

# --- Install -----------------------------------------------------------------------------
dpkg -i /check/debs/tovrin-guard_*.deb /check/debs/tovrin-sim_*.deb >/check/out/dpkg.log 2>&1 ||
    { cat /check/out/dpkg.log; fail "the packages do not install"; exit 1; }
within 10 systemctl is-active -q tovrin-guard || fail "the service is not active after install"
say "installed; tovrin-guard.service $(systemctl show -P ActiveState tovrin-guard)," \
    "Type=$(systemctl show -P Type tovrin-guard)," \
    "watchdog $(systemctl show -P WatchdogUSec tovrin-guard)," \
    "status: $(systemctl show -P StatusText tovrin-guard)"

systemd-run --quiet --unit=tovrin-sim-check /usr/bin/tovrin-sim --port 6665 --log "$sim_log"
within 5 test -s "$sim_log" || fail "tovrin-sim does not start"
set_args --server 127.0.0.1:6665 --bind 127.0.0.1 --port 6666 --log "$guard_log"
systemctl restart tovrin-guard || fail "restart with a log"

# --- A cut: the guard's commander-silent stop -------------------------------------------
cursor=$(journal_cursor)
drive_through_guard
nft add table inet cut
nft add chain inet cut input '{ type filter hook input priority 0; }'
nft add rule inet cut input tcp dport 6666 drop
nft add rule inet cut input tcp sport 6666 drop
t0=$(now)
if within 8 stopped "$client"; then
    say "cut: the robot got the guard's zero after $(elapsed "$t0" "$(now)") s"
else
    fail "cut: no zero within 8 s"
fi
nft delete table inet cut
kill -9 -- -"$pgid" 2>/dev/null || true

# --- The console killed: the guard's client-gone stop ------------------------------------
drive_through_guard
t0=$(now)
kill -9 -- -"$pgid"
if within 5 stopped "$client"; then
    say "client killed: the robot got the guard's zero after $(elapsed "$t0" "$(now)") s"
else
    fail "client killed: no zero"
fi

# --- SIGHUP: the log reopened, nothing else ----------------------------------------------
drive_through_guard
pid=$(main_pid)
mv "$guard_log" "$guard_log.1"
kill -HUP "$pid"
within 5 test -e "$guard_log" || fail "SIGHUP: the log is not reopened"
systemctl reload tovrin-guard || fail "reload"
sleep 1
if [[ $(main_pid) == "$pid" ]] && systemctl is-active -q tovrin-guard && driving "$client" &&
    ! sim_gone "$client"; then
    say "SIGHUP and reload: the same guard (pid $pid), the log reopened, the robot still driving"
else
    fail "SIGHUP: pid $pid -> $(main_pid), $(systemctl show -P ActiveState tovrin-guard)," \
        "last command $(last_command "$client")"
fi

# --- Restart: the zero before the connection closes; the log kept ------------------------
kept=$(cat "$guard_log")
systemctl restart tovrin-guard
if within 5 stopped "$client" && sim_gone "$client"; then
    say "restart: the robot got the guard's zero, then the connection closed"
else
    fail "restart: the last command is $(last_command "$client")"
fi
within 5 grep -q '"event":"listening"' "$guard_log" || fail "restart: no listening line in the log"
if [[ $(head -c ${#kept} "$guard_log") == "$kept" ]] &&
    ! grep -v '"time":"20[0-9-]*T[0-9:.]*Z"' "$guard_log" | grep -q .; then
    say "restart: the log appended to ($(wc -l <"$guard_log") lines), each with its UTC time"
else
    fail "restart: the log was not appended to, or a line has no time"
fi
kill -9 -- -"$pgid" 2>/dev/null || true
journal_since "$cursor" >/check/out/journal-drive.txt
for event in '"event":"connect"' '"event":"robot stopped","index":0,"reason":"commander silent"' \
    '"event":"robot stopped","index":0,"reason":"client' '"event":"disconnect"' \
    'SIGHUP: reopening the log' 'SIGTERM: stopping'; do
    grep -q "$event" /check/out/journal-drive.txt || fail "the journal has no line with $event"
done
say "journal: $(wc -l </check/out/journal-drive.txt) lines for those four"

# --- No Player server: the journal says so -------------------------------------------------
systemctl stop tovrin-sim-check
cursor=$(journal_cursor)
pgid=$(start_client 127.0.0.1)
if within 5 eval 'journal_since "$cursor" | grep -q "\"server failed\",\"reason\":\"cannot connect to 127.0.0.1:6665: Connection refused\""'; then
    say "no server: '$(journal_since "$cursor" | grep -m1 'server failed')'"
else
    fail "no server: the journal does not say so"
fi
kill -9 -- -"$pgid" 2>/dev/null || true
mv "$sim_log" "$sim_log.1"
systemd-run --quiet --unit=tovrin-sim-check2 /usr/bin/tovrin-sim --port 6665 --log "$sim_log"
within 5 test -s "$sim_log" || fail "tovrin-sim does not start again"

# --- A hang: the watchdog kills, the connections close, tovrin-sim stops the robot -------
within 5 systemctl is-active -q tovrin-guard || true
drive_through_guard
pid=$(main_pid)
restarts=$(systemctl show -P NRestarts tovrin-guard)
stops=$(sim_stops)
t0=$(now)
kill -STOP "$pid"
if within 10 sim_stopped_since "$stops" && sim_gone "$client" && driving "$client"; then
    say "hang (SIGSTOP): the robot stopped after $(elapsed "$t0" "$(now)") s (watchdog" \
        "$(systemctl show -P WatchdogUSec tovrin-guard), then tovrin-sim's own stop on the close)"
else
    fail "hang: the robot did not stop within 10 s"
fi
kill -9 -- -"$pgid" 2>/dev/null || true
if within 10 systemctl is-active -q tovrin-guard && [[ $(main_pid) != "$pid" ]]; then
    say "hang: restarted (NRestarts $restarts -> $(systemctl show -P NRestarts tovrin-guard))"
else
    fail "hang: not restarted"
fi
journalctl -u tovrin-guard -o cat --no-pager | grep -q 'Watchdog timeout' ||
    fail "the journal does not say watchdog timeout"

# --- A bad configuration: one line, no restart loop --------------------------------------
systemctl stop tovrin-guard
set_args --server 127.0.0.1:6665 --prot 6666
cursor=$(journal_cursor)
if systemctl restart tovrin-guard 2>/dev/null; then
    fail "bad configuration: systemctl restart returned 0"
fi
sleep 5
lines=$(journal_since "$cursor" | grep -c '^tovrin-guard: ' || true)
state=$(systemctl show -P ActiveState tovrin-guard)
restarts=$(systemctl show -P NRestarts tovrin-guard)
if [[ $lines == 1 && $state == failed && $restarts == 0 ]]; then
    say "bad configuration: '$(journal_since "$cursor" | grep '^tovrin-guard: ')'; $state, no restart"
else
    fail "bad configuration: $lines lines of the guard, $state, $restarts restarts"
    journal_since "$cursor"
fi

# --- An address that comes up after the start ---------------------------------------------
set_args --server 127.0.0.1:6665 --bind 192.0.2.1 --allow any --port 6666
systemctl reset-failed tovrin-guard
cursor=$(journal_cursor)
systemctl start tovrin-guard || fail "start on an address not up"
ip address add 192.0.2.1/32 dev lo
if drive_through_guard 192.0.2.1; then
    say "address up after the start: '$(journal_since "$cursor" | grep 'not an address' || true)'," \
        "then driven through it"
fi
kill -9 -- -"$pgid" 2>/dev/null || true

journalctl -u tovrin-guard -o short-precise --no-pager >/check/out/journal.txt

say "security: $(systemd-analyze security tovrin-guard --no-pager 2>/dev/null | tail -1)"

# --- Purge: the log folder goes --------------------------------------------------------------
[[ -e /var/log/private/tovrin-guard ]] || fail "no log folder before the purge"
dpkg --purge tovrin-guard >>/check/out/dpkg.log 2>&1 || fail "purge"
if [[ -e /var/log/private/tovrin-guard || -e /var/log/tovrin-guard ]]; then
    fail "purge left $(ls -d /var/log/private/tovrin-guard /var/log/tovrin-guard 2>/dev/null)"
else
    say "purge: /var/log/private/tovrin-guard and /var/log/tovrin-guard gone"
fi

if ((failures > 0)); then
    say "$failures checks failed"
    exit 1
fi
say "every check passed"

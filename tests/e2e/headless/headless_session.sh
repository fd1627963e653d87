#!/usr/bin/env bash
# End-to-end session against the headless server: zanthe-server --headless with no display and
# no Qt platform set, its commands typed into its standard input; two zanthe-clients on a
# private Xvfb display that take host, name, port and colour from their command lines, so no
# selector and no prompt shows. A third client with a colour too dark is shown the selector.
# Usage: headless_session.sh --server BIN --client BIN --artifacts DIR
set -euo pipefail

server_bin="" client_bin="" artifacts=""
while [ $# -gt 0 ]; do
    case "$1" in
    --server) server_bin="$2" ;;
    --client) client_bin="$2" ;;
    --artifacts) artifacts="$2" ;;
    *) echo "headless_session.sh: unknown argument $1" >&2; exit 2 ;;
    esac
    shift 2
done
if [ ! -x "$server_bin" ] || [ ! -x "$client_bin" ] || [ -z "$artifacts" ]; then
    echo "usage: headless_session.sh --server BIN --client BIN --artifacts DIR" >&2
    exit 2
fi
for tool in Xvfb openbox xdotool xdo xprop xwininfo import timeout; do
    command -v "$tool" >/dev/null || { echo "e2e: $tool is missing (run scripts/deps)" >&2; exit 1; }
done
convert_bin=/usr/bin/convert
[ -x "$convert_bin" ] || convert_bin="$(command -v convert)"

rm -rf "$artifacts"
work="$(mktemp -d /tmp/zanthe-headless-e2e.XXXXXX)"
started_ms=$(($(date +%s%N) / 1000000))
xvfb_pid="" openbox_pid="" server_pid="" a_pid="" b_pid="" c_pid=""

log() {
    local now=$(($(date +%s%N) / 1000000))
    printf '[e2e %5d.%01ds] %s\n' $(((now - started_ms) / 1000)) $(((now - started_ms) % 1000 / 100)) "$*"
}
fail() {
    log "FAIL: $*"
    exit 1
}
stop_process() {
    local pid="$1"
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 0
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 30); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}
on_exit() {
    local status=$?
    set +e
    exec 3>&- 2>/dev/null
    if [ "$status" -ne 0 ]; then
        if [ -n "$xvfb_pid" ] && kill -0 "$xvfb_pid" 2>/dev/null; then
            timeout 10 import -display "$DISPLAY" -window root "$work/failure-screen.png" 2>/dev/null
        fi
        mkdir -p "$artifacts"
        cp "$work"/*.png "$work"/*.log "$artifacts"/ 2>/dev/null
        log "screenshots and logs of the failed run: $artifacts"
    fi
    for pid in "$a_pid" "$b_pid" "$c_pid" "$server_pid" "$openbox_pid" "$xvfb_pid"; do
        stop_process "$pid"
    done
    rm -rf "$work"
    exit "$status"
}
trap on_exit EXIT
trap 'exit 1' INT TERM

wait_for() { # seconds description command...
    local seconds="$1" what="$2"
    shift 2
    local deadline=$(($(date +%s) + seconds))
    until "$@"; do
        [ "$(date +%s)" -lt "$deadline" ] || fail "timed out after ${seconds}s waiting for $what"
        sleep 0.2
    done
}
x() { timeout 20 "$@"; }
px() { echo $((($1 * 2 + 15) / 30)); } # twips to pixels, as the programs lay out

found=""
find_window() { # pid title-regex
    found="$(x xdotool search --all --onlyvisible --pid "$1" --name "$2" 2>/dev/null | head -n 1)"
    [ -n "$found" ]
}
has_focus() {
    x xdotool windowactivate "$1" >/dev/null 2>&1 || true
    x xdotool windowfocus "$1" >/dev/null 2>&1 || true
    [ "$(x xdotool getwindowfocus 2>/dev/null)" = "$1" ]
}
process_ends() { ! kill -0 "$1" 2>/dev/null; }
expect_exit() { # pid name
    wait_for 20 "$2 to end" process_ends "$1"
    local status=0
    wait "$1" || status=$?
    [ "$status" -eq 0 ] || fail "$2 ended with status $status"
    log "$2 ended with status 0"
}
close_window() { x xdo close "$(printf '0x%x' "$1")"; }

# Green text lines in a window's chat box (its scroll bar left out).
chat_lines() { # window name
    x import -display "$DISPLAY" -window "$1" "$work/$2.png" 2>/dev/null || return 1
    x "$convert_bin" "$work/$2.png" -crop "$(($(px 5895) - 24))x$(($(px 1575) - 4))+$(($(px 120) + 2))+$(($(px 7560) + 2))" \
        +repage -depth 8 txt:- |
        awk '/^#/ { next }
            { split($1, xy, /[,:]/); lp = index($0, "("); rp = index($0, ")")
              split(substr($0, lp + 1, rp - lp - 1), c, ",")
              if (c[2] + 0 >= 96 && c[1] + 0 < 80 && c[3] + 0 < 80) row[xy[2] + 0] = 1 }
            END { for (y in row) if (!((y - 1) in row)) n++; print n + 0 }'
}
chat_grew() { local n; n="$(chat_lines "$1" "$2")" || return 1; [ "$n" -gt "$3" ]; }

# --- The server: no display, no Qt platform -------------------------------------------------

server_log="$work/server.log" replies="$work/replies.log"
mkfifo "$work/commands"
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \
    "$server_bin" --headless --port 0 --players 4 <"$work/commands" >"$replies" 2>"$server_log" &
server_pid=$!
exec 3>"$work/commands"
command() { printf '%s\n' "$1" >&3; }
log_has() { grep -q -E "$1" "$server_log"; }
replied() { grep -q -E "$1" "$replies"; }

wait_for 30 "the headless server's start-up lines" log_has 'operator commands on standard input'
port="$(sed -n 's/.*hosting on port \([0-9]*\) .*/\1/p' "$server_log" | head -n 1)"
[ -n "$port" ] || fail "no port in the server's start-up lines"
log_has 'address for players: ' || fail "the start-up lines name no address"
log "headless server (pid $server_pid) hosting on port $port"

# --- The display, for the clients only ------------------------------------------------------

export QT_QPA_PLATFORM=xcb QT_ENABLE_HIGHDPI_SCALING=0 QT_SCALE_FACTOR=1 QT_ACCESSIBILITY=0 \
    NO_AT_BRIDGE=1
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS QT_SCREEN_SCALE_FACTORS QT_FONT_DPI
export XDG_RUNTIME_DIR="$work/runtime" XDG_CONFIG_HOME="$work/config"
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME"
chmod 700 "$XDG_RUNTIME_DIR"
Xvfb -displayfd 5 -screen 0 1680x1050x24 -dpi 96 -nolisten tcp 5>"$work/display" \
    >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
display_known() { [ -s "$work/display" ] && grep -q '^[0-9]' "$work/display"; }
wait_for 30 "Xvfb to report its display" display_known
DISPLAY=":$(head -n 1 "$work/display")"
export DISPLAY
openbox --sm-disable >"$work/openbox.log" 2>&1 &
openbox_pid=$!
wm_running() { x xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
wait_for 30 "openbox to manage the screen" wm_running

# --- Two clients join with their answers on the command line --------------------------------

main_caption='^Zanthe Multi-Player V1\.0 \(no-sound\) Pellow$'
start_client() { # name colour: sets client_pid, client_window
    "$client_bin" --host 127.0.0.1 --port "$port" --name "$1" --colour "$2" \
        >"$work/client-$1.log" 2>&1 &
    client_pid=$!
    wait_for 60 "the main window of $1" find_window "$client_pid" "$main_caption"
    client_window="$found"
    if find_window "$client_pid" '^(Ship Colour Selector|Hostname required|Playername)$'; then
        fail "$1 was shown a selector or prompt although its command line answered them"
    fi
    log "client $1 is up (pid $client_pid, window $client_window)"
}
start_client Alpha 255,0,0
a_pid="$client_pid" a_window="$client_window"
start_client Bravo 0,128,255
b_pid="$client_pid" b_window="$client_window"
x xdotool windowmove "$b_window" 841 375 || true

registrations() { [ "$(grep -c 'registered colour' "$server_log")" -ge 2 ]; }
wait_for 30 "both registrations in the server's log" registrations
command list
wait_for 10 "the server's list of both players" replied '^2 on the scoreboard, 2 in the roster'
grep -q -E '^[0-9-]+ +Alpha +255 +0 +0$' "$replies" || fail "Alpha's row is missing from the list"
grep -q -E '^[0-9-]+ +Bravo +16744448 +0 +0$' "$replies" || fail "Bravo's row is missing from the list"
bravo_id="$(sed -n -E 's/^([0-9-]+) +Bravo .*/\1/p' "$replies" | head -n 1)"
log "the server lists Alpha and Bravo (Bravo is $bravo_id)"

# --- A chat line from Alpha reaches Bravo through the server --------------------------------

b_chat="$(chat_lines "$b_window" bravo)" || fail "no picture of Bravo's window"
wait_for 10 "keyboard focus on Alpha's window" has_focus "$a_window"
x xdotool mousemove --window "$a_window" "$(px $((120 + 5895 / 2)))" "$(px $((9240 + 495 / 2)))"
x xdotool click 1
x xdotool type --delay 15 "hello over the headless server"
x xdotool key Return
wait_for 20 "Alpha's chat line in Bravo's chat box" chat_grew "$b_window" bravo "$b_chat"
log "Alpha's chat line reached Bravo"

# --- A colour too dark opens the selector ---------------------------------------------------

"$client_bin" --host 127.0.0.1 --port "$port" --name Charlie --colour 10,10,10 \
    >"$work/client-Charlie.log" 2>&1 &
c_pid=$!
wait_for 60 "Charlie's colour selector" find_window "$c_pid" '^Ship Colour Selector$'
grep -q 'too dark' "$work/client-Charlie.log" || fail "Charlie was not told the colour is too dark"
close_window "$found"
expect_exit "$c_pid" "Charlie's client (selector closed)"
c_pid=""

# --- The operator kicks Bravo, Alpha leaves -------------------------------------------------

command "kick $bravo_id"
wait_for 10 "the kick's reply" replied "^kicked player $bravo_id\$"
wait_for 10 "the kick in the server's log" log_has "kicked player $bravo_id \"Bravo\""
close_window "$a_window"
expect_exit "$a_pid" "Alpha's client"
a_pid=""
wait_for 20 "Alpha's departure in the server's log" log_has '"Alpha" left'
command list
wait_for 10 "an empty list" replied '^0 on the scoreboard, 0 in the roster'
log "Bravo was kicked and Alpha left; the list is empty"

# --- SIGTERM ends the server with status 0 --------------------------------------------------

kill -TERM "$server_pid"
expect_exit "$server_pid" "the headless server (SIGTERM)"
server_pid=""
log_has 'closing the session \(SIGTERM\)' || fail "the server did not log the SIGTERM"
close_window "$b_window"
expect_exit "$b_pid" "Bravo's client"
b_pid=""

for f in "$work"/client-*.log "$server_log"; do
    if grep -q -E 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$f"; then
        fail "a sanitizer reported an error in $(basename "$f")"
    fi
done
log "passed"

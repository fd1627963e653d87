#!/usr/bin/env bash
# End-to-end session against the headless server: zanthe-server --headless with no display and
# no Qt platform set, its commands typed into its standard input; two zanthe-clients on a
# private Xvfb display that take host, name, port and colour from their command lines, so no
# selector and no prompt shows. They chat and play: one ship flies to a right click, and one
# shoots the other until a hit counts, once, in the server's list and log. A third client with
# a colour too dark is shown the selector.
# Usage: headless_session.sh --server BIN --client BIN --artifacts DIR
set -euo pipefail

# shellcheck source-path=SCRIPTDIR source=../e2e_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../e2e_lib.sh"
e2e_arguments "$@"
e2e_begin
stop_on_exit="a_pid b_pid c_pid d_pid server_pid"
a_pid="" b_pid="" c_pid="" d_pid="" server_pid=""

# --- The server: no display, no Qt platform -------------------------------------------------

server_log="$work/server.log" replies="$work/replies.log"
mkfifo "$work/commands"
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \
    "$server_bin" --headless --port 0 --players 4 <"$work/commands" >"$replies" 2>"$server_log" &
server_pid=$!
exec 3>"$work/commands"
send_command() { printf '%s\n' "$1" >&3; }
replied() { grep -q -E "$1" "$replies"; }

# ask_list: the operator's list; $list then holds its reply alone.
list=""
ask_list() {
    local before
    before="$(wc -l <"$replies")"
    send_command list
    wait_for 10 "the server's list" list_ended "$before"
    list="$(tail -n +$((before + 1)) "$replies")"
}
list_ended() { tail -n +$(($1 + 1)) "$replies" | grep -q -E '^[0-9]+ on the scoreboard, [0-9]+ in the roster'; }
listed() { grep -q -E "$1" <<<"$list"; }

wait_for 30 "the headless server's start-up lines" log_has 'operator commands on standard input'
port="$(sed -n 's/.*hosting on port \([0-9]*\) .*/\1/p' "$server_log" | head -n 1)"
[ -n "$port" ] || fail "no port in the server's start-up lines"
log_has 'address for players: ' || fail "the start-up lines name no address"
log "headless server (pid $server_pid) hosting on port $port"

# --- The display, for the clients only ------------------------------------------------------

start_display

# --- Two clients join with their answers on the command line --------------------------------

main_caption='^Zanthe Multi-Player V1\.0 \(no-sound\) Pellow$'
start_client() { # name colour left top: sets client_pid, client_window
    "$client_bin" --host 127.0.0.1 --port "$port" --name "$1" --colour "$2" \
        >"$work/client-$1.log" 2>&1 &
    client_pid=$!
    wait_for 60 "the main window of $1" find_window "$client_pid" "$main_caption"
    client_window="$found"
    if find_window "$client_pid" '^(Ship Colour Selector|Hostname required|Playername)$'; then
        fail "$1 was shown a selector or prompt although its command line answered them"
    fi
    # Side by side, so that neither covers the other in the screenshots.
    place_window "$client_window" "$3" "$4"
    log "client $1 is up (pid $client_pid, window $client_window)"
}
start_client Alpha 255,0,0 1 375
a_pid="$client_pid" a_window="$client_window"
start_client Bravo 0,128,255 841 375
b_pid="$client_pid" b_window="$client_window"
# The window class is the program's, whatever the player is called: a dock matches it with the
# .desktop entry's StartupWMClass.
wm_class="$(x xprop -id "$a_window" WM_CLASS | sed -n 's/^WM_CLASS([A-Z_]*) = //p')"
[ "$wm_class" = '"zanthe-client", "zanthe-client"' ] ||
    fail "Alpha's window class is $wm_class, not the program's"

wait_for 30 "both registrations in the server's log" log_has 'registered colour' 2
ask_list
listed '^2 on the scoreboard, 2 in the roster$' || fail "the list does not hold both players"
listed '^[0-9-]+ +Alpha +255 +0 +0$' || fail "Alpha's row is missing from the list"
listed '^[0-9-]+ +Bravo +16744448 +0 +0$' || fail "Bravo's row is missing from the list"
alpha_id="$(sed -n -E 's/^([0-9-]+) +Alpha .*/\1/p' <<<"$list")"
bravo_id="$(sed -n -E 's/^([0-9-]+) +Bravo .*/\1/p' <<<"$list")"
log "the server lists Alpha ($alpha_id) and Bravo ($bravo_id)"

# --- A chat line from Alpha reaches Bravo through the server --------------------------------

b_chat="$(chat_lines "$b_window" bravo)" || fail "no picture of Bravo's window"
say "$a_window" "hello over the headless server"
wait_for 20 "Alpha's chat line in Bravo's chat box" chat_grew "$b_window" bravo "$b_chat"
log "Alpha's chat line reached Bravo"

# --- They play: Alpha flies, Bravo comes close, Alpha shoots it -----------------------------

alpha_flies
bravo_comes_close
alpha_hits_bravo
log_has "^zanthe-server: player $bravo_id \"Bravo\" was hit by player $alpha_id \(shot [ 0-9]+\)\$" ||
    fail "the server's log does not name Bravo as hit by Alpha"
# The kill is one row's kill and the other's death, in the list and the log, while Alpha's
# snapshots could still show the shot.
kill_listed_once() {
    hit_counted_once || return 1
    ask_list
    listed "^$alpha_id +Alpha +255 +1 +0\$" && listed "^$bravo_id +Bravo +16744448 +0 +1\$"
}
holds_for "$shot_life_ms" kill_listed_once || {
    printf '%s\n' "$list" >"$work/last-list.log"
    fail "the hit did not count exactly once (hit lines in the server's log: $(log_count ' was hit '); the last list is in last-list.log)"
}
log "the kill counts once in the server's list and log: Alpha 1 kill, Bravo 1 death"

# --- A name in Chinese, Japanese and emoji is drawn, not boxes ------------------------------

# The fonts that cover it, as scripts/deps installs them (the package recommends them).
for sample in 4e2d:Chinese 3055:Japanese 1f680:emoji; do
    [ -n "$(fc-list ":charset=${sample%%:*}" family)" ] ||
        fail "no font draws ${sample#*:} characters (U+${sample%%:*})"
done
world_name="王小明 さくら 🚀🎉"
"$client_bin" --host 127.0.0.1 --port "$port" --name "$world_name" --colour 255,200,0 \
    >"$work/client-world.log" 2>&1 &
d_pid=$!
wait_for 60 "the main window of $world_name" find_window "$d_pid" "$main_caption"
d_window="$found"
# Over Bravo's window, which no check looks at any more; Alpha's stays in full view.
place_window "$d_window" 841 375
wait_for 30 "three rows on Alpha's scoreboard" client_rows_are "$a_window" alpha 3
# Away from Alpha's ship, so that the name tag stands on its own.
click_at "$d_window" 560 330 3
# The third row of Alpha's name column holds the name's glyphs.
name_pixels() {
    snap "$a_window" alpha || return 1
    [ "$(pixels "$work/alpha.png" $(($(px 7560) + 2)) $(($(px 8160) + 2)) $(($(px 1455) - 4)) \
        $(($(px 1620) - 4)) lines green)" -ge 3 ]
}
wait_for 20 "the name in Alpha's scoreboard" name_pixels
sleep 1.5 # the flight, for the picture only: no check depends on it
name_pixels || fail "the name left Alpha's scoreboard"
mkdir -p "$artifacts"
cp "$work/alpha.png" "$artifacts/names-in-every-script.png"
if [ -n "${ZANTHE_E2E_NAMES_SCREENSHOT:-}" ]; then
    "$convert_bin" "$work/alpha.png" -strip -define png:compression-level=9 \
        "$ZANTHE_E2E_NAMES_SCREENSHOT"
    log "saved $ZANTHE_E2E_NAMES_SCREENSHOT"
fi
log "a name in Chinese, Japanese and emoji shows in Alpha's scoreboard (names-in-every-script.png)"
close_window "$d_window"
expect_exit "$d_pid" "the client of $world_name"
d_pid=""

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

send_command "kick $bravo_id"
wait_for 10 "the kick's reply" replied "^kicked player $bravo_id\$"
wait_for 10 "the kick in the server's log" log_has "kicked player $bravo_id \"Bravo\""
close_window "$a_window"
expect_exit "$a_pid" "Alpha's client"
a_pid=""
wait_for 20 "Alpha's departure in the server's log" log_has '"Alpha" left'
list_empty() { ask_list && listed '^0 on the scoreboard, 0 in the roster$'; }
wait_for 10 "an empty list" list_empty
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

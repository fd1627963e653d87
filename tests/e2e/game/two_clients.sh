#!/usr/bin/env bash
# End-to-end run of the real programs: one zanthe-server and two zanthe-clients on a private
# Xvfb display with openbox, steered with xdotool and checked from outside through screenshots
# and the server's log. Usage:
#   two_clients.sh --server BIN --client BIN --artifacts DIR [--source DIR]
# With ZANTHE_E2E_SCREENSHOT=path (relative paths resolve against --source) a successful run also
# saves a picture of both clients in play there.
set -euo pipefail

# shellcheck source-path=SCRIPTDIR source=../e2e_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../e2e_lib.sh"
e2e_arguments "$@"
e2e_begin ss
stop_on_exit="a_pid b_pid server_pid"
a_pid="" b_pid="" server_pid=""

# answer_prompt pid title-regex [text]: replaces the prompt's answer (default kept when
# no text is given) and confirms it.
answer_prompt() {
    local pid="$1" title="$2"
    wait_for 30 "the prompt \"$title\"" find_window "$pid" "$title"
    local prompt="$found"
    focus "$prompt"
    if [ $# -ge 3 ]; then
        x xdotool key ctrl+a
        type_text "$3"
    fi
    x xdotool key Return
    wait_for 10 "the prompt \"$title\" to close" is_gone "$prompt"
}

colour_is() { # window r g b: the colour selector's preview shows exactly this colour
    snap "$1" selector || return 1
    local cx cy
    cx=$(px $((1680 + 2415 / 2))) cy=$(px $((1080 + 615 / 2)))
    local got
    got="$(x "$convert_bin" "$work/selector.png" -crop "1x1+$cx+$cy" -depth 8 txt:- | awk -F'[()]' '!/^#/ { print $2 }')"
    [ "$got" = "$2,$3,$4" ]
}

# The clients run with --no-discovery: their host prompt must not send queries onto the
# networks of the machine that runs the test.
# start_client name r g b left top: sets client_pid and client_window.
client_pid="" client_window=""
start_client() {
    local name="$1" red="$2" green="$3" blue="$4" left="$5" top="$6"
    "$client_bin" --no-discovery >"$work/client-$name.log" 2>&1 &
    client_pid=$!
    log "client $name started (pid $client_pid)"
    wait_for 60 "the colour selector of $name" find_window "$client_pid" '^Ship Colour Selector$'
    local selector="$found"
    focus "$selector"
    # Select the box's text and type over it: an empty box would turn back into 255 at once.
    local box_left box_width value
    while read -r box_left box_width value; do
        [ "$value" = 255 ] && continue
        click_at "$selector" "$(px $((box_left + box_width / 2)))" "$(px $((480 + 375 / 2)))" 1
        x xdotool key ctrl+a
        type_text "$value"
    done <<<"480 735 $red
1320 1335 $green
2760 855 $blue"
    wait_for 10 "the preview of $name to show ($red, $green, $blue)" \
        colour_is "$selector" "$red" "$green" "$blue"
    click_at "$selector" "$(px $((1080 + 2055 / 2)))" "$(px $((1920 + 495 / 2)))" 1
    wait_for 10 "the colour selector of $name to close" is_gone "$selector"

    answer_prompt "$client_pid" '^Hostname required$' 127.0.0.1
    answer_prompt "$client_pid" '^Playername$' "$name"
    wait_for 30 "the main window of $name" \
        find_window "$client_pid" '^Zanthe Multi-Player V1\.0 \(no-sound\) Pellow$'
    client_window="$found"
    place_window "$client_window" "$left" "$top"
    log "client $name is up (window $client_window)"
}

# --- Checks --------------------------------------------------------------------------------

server_log="$work/server.log"

# The server's ID column, inset past its frame's border.
server_rows_are() {
    snap "$server_window" server || return 1
    local rows
    rows="$(pixels "$work/server.png" $(($(px 120) + 3)) $(($(px $((1560 + 600))) + 3)) \
        $(($(px 1215) - 6)) $(($(px 2010) - 6)) lines dark)"
    [ "$rows" -eq "$1" ]
}
server_counts() { # checksums of the server list's kills and deaths columns
    snap "$server_window" server || return 1
    echo "$(region_sum "$work/server.png" $(($(px 4320) + 3)) $(($(px 2160) + 3)) \
        $(($(px 735) - 6)) $(($(px 2010) - 6)))" \
        "$(region_sum "$work/server.png" $(($(px 5160) + 3)) $(($(px 2160) + 3)) \
            $(($(px 735) - 6)) $(($(px 2010) - 6)))"
}
server_counts_changed() {
    local now
    now="$(server_counts)" || return 1
    both_changed "$1" "$now"
}

# --- The display ---------------------------------------------------------------------------

start_display

# --- The server ----------------------------------------------------------------------------

port_free() { ! ss -Hltn 'sport = :4000' 2>/dev/null | grep -q .; }
if ! port_free; then
    log "port 4000 is in use; waiting for it to become free"
    wait_for 120 "port 4000 to be free" port_free
fi

"$server_bin" >/dev/null 2>"$server_log" &
server_pid=$!
log "server started (pid $server_pid)"
answer_prompt "$server_pid" '^Number of Clients Required$'
wait_for 30 "the server's running caption" find_window "$server_pid" '^Zanthe Server \[Server running\]$'
server_window="$found"
log_has 'hosting on port 4000' || fail "the server is not hosting on port 4000"
place_window "$server_window" 1 21

# --- Leaving at the host prompt -----------------------------------------------------------

# to_host_prompt name: starts a client, takes the white ship with Enter (the selector's default
# button) and waits for the host prompt; sets client_pid and prompt_window.
prompt_window=""
to_host_prompt() {
    "$client_bin" --no-discovery >"$work/client-$1.log" 2>&1 &
    client_pid=$!
    a_pid="$client_pid" # stopped by the clean-up if the run fails here
    wait_for 60 "the colour selector of $1" find_window "$client_pid" '^Ship Colour Selector$'
    local selector="$found"
    focus "$selector"
    x xdotool key Return
    wait_for 10 "the colour selector of $1 to close on Enter" is_gone "$selector"
    wait_for 30 "the host prompt of $1" find_window "$client_pid" '^Hostname required$'
    prompt_window="$found"
}
# Escape at the prompt ends the program; so does the main window's close box while it is up.
to_host_prompt Quitter
focus "$prompt_window"
x xdotool key Escape
expect_exit "$client_pid" "the client left at its host prompt" 20
to_host_prompt Closer
wait_for 30 "the main window behind the host prompt" \
    find_window "$client_pid" '^Zanthe Multi-Player - Client \[Initialized\]$'
close_window "$found"
expect_exit "$client_pid" "the client closed at its host prompt" 20
client_pid="" a_pid=""
log "Escape at the host prompt, and closing the window behind it, end the client with status 0"

# --- Two clients join ----------------------------------------------------------------------

start_client Alpha 255 0 0 1 375
a_pid="$client_pid" a_window="$client_window"
start_client Bravo 0 128 255 841 375
b_pid="$client_pid" b_window="$client_window"

wait_for 30 "two registrations in the server's log" log_has 'registered colour' 2
if ! log_has '"Alpha" joined' || ! log_has '"Bravo" joined'; then
    fail "the server's log misses a join"
fi
wait_for 30 "two rows in the server's player list" server_rows_are 2
wait_for 30 "two rows on Alpha's scoreboard" client_rows_are "$a_window" alpha 2
wait_for 30 "two rows on Bravo's scoreboard" client_rows_are "$b_window" bravo 2
log "both players are listed by the server and by both clients"

# --- Steering: a right click in Alpha's arena ----------------------------------------------

alpha_flies

# --- Chat ----------------------------------------------------------------------------------

a_chat="$(chat_lines "$a_window" alpha)" || fail "no picture of Alpha's window"
b_chat="$(chat_lines "$b_window" bravo)" || fail "no picture of Bravo's window"
say "$a_window" "hello from Alpha"
wait_for 20 "the chat line in Bravo's chat box" chat_grew "$b_window" bravo "$b_chat"
wait_for 20 "the chat line in Alpha's chat box" chat_grew "$a_window" alpha "$a_chat"
log "Alpha's chat line reached both chat boxes"

# --- A hit: Alpha shoots Bravo ------------------------------------------------------------

bravo_comes_close
s_counts="$(server_counts)" || fail "no picture of the server's window"
alpha_hits_bravo
wait_for 20 "the kill and the death in the server's list" server_counts_changed "$s_counts"
log "the kill and the death show in the server's list too"

# While Alpha's snapshots could still show the shot, no second report reaches the server and
# no scoreboard changes again.
s_counts="$(server_counts)" || fail "no picture of the server's window"
one_kill_everywhere() { hit_counted_once && [ "$(server_counts)" = "$s_counts" ]; }
holds_for "$shot_life_ms" one_kill_everywhere ||
    fail "one hit counted more than once (hit lines in the server's log: $(log_count ' was hit '))"
log "the hit counts exactly once on both scoreboards and the server's"

# --- The picture for the README ------------------------------------------------------------

frame_box() { # window: "left top right bottom" of its frame on the screen
    local l r t b ox oy origin
    origin="$(window_origin "$1")"
    IFS=, read -r l r t b <<<"$(x xprop -id "$1" _NET_FRAME_EXTENTS | sed -n 's/.*= //p' | tr -d ' ')"
    read -r ox oy <<<"$origin"
    echo "$((ox - ${l:-0})) $((oy - ${t:-0})) $((ox + $(px 12210) + ${r:-0})) $((oy + $(px 9855) + ${b:-0}))"
}
# Alpha fires towards (300, 40) of its window; its laser crosses this corridor on both screens,
# well clear of its ship and barrel.
corridor="280 30 300 150"
laser_seen() { # screen-file window-origin-x window-origin-y
    local rx ry rw rh
    read -r rx ry rw rh <<<"$corridor"
    local cx=$(($(px $((dest_left + 250))) - rx)) cy=$(($(px $((start_top + 250))) - ry))
    [ "$(pixels "$1" $(($2 + rx)) $(($3 + ry)) "$rw" "$rh" far red "$cx" "$cy" 45)" -ge 10 ]
}
if [ -n "${ZANTHE_E2E_SCREENSHOT:-}" ]; then
    picture="$ZANTHE_E2E_SCREENSHOT"
    case "$picture" in /*) ;; *) picture="$source_dir/$picture" ;; esac
    read -r ax ay <<<"$(window_origin "$a_window")"
    read -r bx by <<<"$(window_origin "$b_window")"
    taken=""
    for attempt in 1 2 3; do
        # Bravo fires down and to the right, away from everybody.
        click_at "$a_window" 300 40 1
        click_at "$b_window" 420 420 1
        # A shot lives 31 ticks of 30 ms; the screen is looked at while it flies.
        deadline=$(($(date +%s%N) / 1000000 + 900))
        while [ $(($(date +%s%N) / 1000000)) -lt "$deadline" ]; do
            x import -display "$DISPLAY" -window root "$work/screen.png" 2>/dev/null || continue
            if laser_seen "$work/screen.png" "$ax" "$ay" && laser_seen "$work/screen.png" "$bx" "$by"; then
                taken=1
                break
            fi
        done
        [ -n "$taken" ] && break
        log "no laser of Alpha's seen on both screens (attempt $attempt)"
    done
    [ -n "$taken" ] || fail "no shot of Alpha's was seen in flight on both screens"
    read -r al at _ ab <<<"$(frame_box "$a_window")"
    read -r _ bt br bb <<<"$(frame_box "$b_window")"
    top=$((at < bt ? at : bt)) bottom=$((ab > bb ? ab : bb))
    mkdir -p "$(dirname "$picture")"
    x "$convert_bin" "$work/screen.png" -crop "$((br - al))x$((bottom - top))+$al+$top" +repage \
        -strip -define png:compression-level=9 "$picture"
    log "saved $picture ($(stat -c %s "$picture") bytes)"
fi

# --- Alpha leaves --------------------------------------------------------------------------

close_window "$a_window"
log "asked Alpha's window to close"
expect_exit "$a_pid" "Alpha's client" 20
a_pid=""
wait_for 20 "one row on Bravo's scoreboard" client_rows_are "$b_window" bravo 1
wait_for 20 "one row in the server's player list" server_rows_are 1
log_has '"Alpha" left' || fail "the server's log does not record Alpha's departure"
log "Alpha left the server's list and Bravo's scoreboard"

# --- The server kicks Bravo ----------------------------------------------------------------

row_selected() {
    snap "$server_window" server || return 1
    [ "$(pixels "$work/server.png" "$(px 120)" "$(px $((1560 + 600)))" "$(px 1215)" "$(px 2010)" \
        count highlight)" -ge 50 ]
}
select_first_row() {
    click_at "$server_window" $(($(px 120) + 20)) $(($(px $((1560 + 600))) + 8)) 1
    row_selected
}
focus "$server_window"
wait_for 10 "Bravo's row to be selected in the server's list" select_first_row
click_at "$server_window" "$(px $((1920 + 2295 / 2)))" "$(px $((1560 + 2760 + 375 / 2)))" 1
wait_for 20 "the kick in the server's log" log_has 'kicked player [0-9]+ "Bravo"'
wait_for 20 "an empty server player list" server_rows_are 0
wait_for 20 "an empty scoreboard on Bravo's screen" client_rows_are "$b_window" bravo 0
log "the kick removed Bravo from the server's list and from its own scoreboard"

# --- Shutdown ------------------------------------------------------------------------------

close_window "$b_window"
expect_exit "$b_pid" "Bravo's client" 20
b_pid=""

# --- A client crashes ----------------------------------------------------------------------

# Two more players join where Alpha and Bravo stood; Charlie's program is then killed outright.
# The end of its connection is its departure: Delta's scoreboard and chat box and the server's
# list show it gone.
start_client Charlie 255 0 0 1 375
a_pid="$client_pid" c_window="$client_window"
start_client Delta 0 128 255 841 375
b_pid="$client_pid" d_window="$client_window"
wait_for 30 "two rows in the server's player list" server_rows_are 2
wait_for 30 "two rows on Delta's scoreboard" client_rows_are "$d_window" delta 2
d_chat="$(chat_lines "$d_window" delta)" || fail "no picture of Delta's window"
kill -KILL "$a_pid"
wait "$a_pid" 2>/dev/null || true
a_pid=""
log "Charlie's client was killed"
wait_for 20 "one row on Delta's scoreboard" client_rows_are "$d_window" delta 1
wait_for 20 "one row in the server's player list" server_rows_are 1
wait_for 20 "Charlie's departure in Delta's chat box" chat_grew "$d_window" delta "$d_chat"
log_has '"Charlie"' || fail "the server's log never named Charlie"
log "Charlie's crash removed it from Delta's scoreboard and the server's list"
close_window "$d_window"
expect_exit "$b_pid" "Delta's client" 20
b_pid=""

close_window "$server_window"
expect_exit "$server_pid" "the server" 20
server_pid=""

for f in "$work"/client-*.log "$server_log"; do
    if grep -q -E 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$f"; then
        fail "a sanitizer reported an error in $(basename "$f")"
    fi
done
log "passed"

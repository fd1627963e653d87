#!/usr/bin/env bash
# End-to-end run of the real programs: one zanthe-server and two zanthe-clients on a private
# Xvfb display with openbox, steered with xdotool and checked from outside through screenshots
# and the server's log. Usage:
#   two_clients.sh --server BIN --client BIN --artifacts DIR [--source DIR]
# With ZANTHE_E2E_SCREENSHOT=path (relative paths resolve against --source) a successful run also
# saves a picture of both clients in play there.
set -euo pipefail

server_bin="" client_bin="" artifacts="" source_dir="$PWD"
while [ $# -gt 0 ]; do
    case "$1" in
    --server) server_bin="$2" ;;
    --client) client_bin="$2" ;;
    --artifacts) artifacts="$2" ;;
    --source) source_dir="$2" ;;
    *) echo "two_clients.sh: unknown argument $1" >&2; exit 2 ;;
    esac
    shift 2
done
if [ ! -x "$server_bin" ] || [ ! -x "$client_bin" ] || [ -z "$artifacts" ]; then
    echo "usage: two_clients.sh --server BIN --client BIN --artifacts DIR [--source DIR]" >&2
    exit 2
fi

for tool in Xvfb openbox xdotool xdo xprop xwininfo import ss timeout; do
    command -v "$tool" >/dev/null || { echo "e2e: $tool is missing (run scripts/deps)" >&2; exit 1; }
done
# Debian's ImageMagick; a convert earlier on PATH may be something else.
convert_bin=/usr/bin/convert
[ -x "$convert_bin" ] || convert_bin="$(command -v convert)"

# A failed run's pictures and logs replace those of the one before; a passing run clears them.
rm -rf "$artifacts"
work="$(mktemp -d /tmp/zanthe-e2e.XXXXXX)"
started_ms=$(($(date +%s%N) / 1000000))
xvfb_pid="" openbox_pid="" server_pid="" a_pid="" b_pid=""

log() {
    local now=$(($(date +%s%N) / 1000000))
    printf '[e2e %5d.%01ds] %s\n' $(((now - started_ms) / 1000)) $(((now - started_ms) % 1000 / 100)) "$*"
}

fail() {
    log "FAIL: $*"
    exit 1
}

stop_process() { # pid: TERM, a moment's grace, then KILL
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
    if [ "$status" -ne 0 ]; then
        if [ -n "$xvfb_pid" ] && kill -0 "$xvfb_pid" 2>/dev/null; then
            timeout 10 import -display "$DISPLAY" -window root "$work/failure-screen.png" 2>/dev/null
        fi
        mkdir -p "$artifacts"
        cp "$work"/*.png "$work"/*.log "$artifacts"/ 2>/dev/null
        log "screenshots and logs of the failed run: $artifacts"
    fi
    for pid in "$a_pid" "$b_pid" "$server_pid" "$openbox_pid" "$xvfb_pid"; do
        stop_process "$pid"
    done
    rm -rf "$work"
    exit "$status"
}
trap on_exit EXIT
trap 'exit 1' INT TERM

# wait_for SECONDS DESCRIPTION COMMAND...: polls COMMAND until it succeeds.
wait_for() {
    local seconds="$1" what="$2"
    shift 2
    local deadline=$(($(date +%s) + seconds))
    while :; do
        if "$@"; then
            return 0
        fi
        [ "$(date +%s)" -lt "$deadline" ] || fail "timed out after ${seconds}s waiting for $what"
        sleep 0.2
    done
}

# wait_for_quietly SECONDS COMMAND...: the same, but a time-out only returns 1.
wait_for_quietly() {
    local deadline=$(($(date +%s) + $1))
    shift
    until "$@"; do
        [ "$(date +%s)" -lt "$deadline" ] || return 1
        sleep 0.2
    done
}

x() { timeout 20 "$@"; }

# Twips to pixels as the programs lay out: 15 twips a pixel, rounded.
px() { echo $((($1 * 2 + 15) / 30)); }

# --- Screenshots and pixel classes ---------------------------------------------------------

snap() { # window name: the window's picture in $work/name.png
    x import -display "$DISPLAY" -window "$1" "$work/$2.png" 2>/dev/null
}

# pixels FILE X Y W H MODE CLASS [CX CY R]: examines a rectangle of a screenshot.
#   MODE count: the number of pixels of CLASS; lines: the number of text lines of CLASS
#   (runs of pixel rows holding such pixels); far: CLASS pixels farther than R from (CX, CY);
#   span: the first and last column holding CLASS pixels ("none" when there are none).
pixels() {
    local file="$1" rx="$2" ry="$3" rw="$4" rh="$5" mode="$6" class="$7"
    x "$convert_bin" "$file" -crop "${rw}x${rh}+${rx}+${ry}" +repage -depth 8 txt:- |
        awk -v mode="$mode" -v cls="$class" -v cx="${8:-0}" -v cy="${9:-0}" -v rad="${10:-0}" '
        /^#/ { next }
        {
            split($1, xy, /[,:]/)
            lp = index($0, "("); rp = index($0, ")")
            split(substr($0, lp + 1, rp - lp - 1), c, ",")
            r = c[1] + 0; g = c[2] + 0; b = c[3] + 0
            if (cls == "dark") hit = r < 110 && g < 110 && b < 110
            else if (cls == "green") hit = g >= 96 && r < 80 && b < 80
            else if (cls == "red") hit = r >= 128 && g < 80 && b < 80
            else if (cls == "azure") hit = b >= 128 && r < 80 && g >= 32 && b > g
            else if (cls == "highlight") hit = b >= 150 && r < 110 && g >= 100 && g <= 180
            if (!hit) next
            count++
            row[xy[2] + 0] = 1
            if (count == 1 || xy[1] < minx) minx = xy[1] + 0
            if (count == 1 || xy[1] > maxx) maxx = xy[1] + 0
            dx = xy[1] - cx; dy = xy[2] - cy
            if (dx * dx + dy * dy > rad * rad) far++
        }
        END {
            if (mode == "count") print count + 0
            else if (mode == "far") print far + 0
            else if (mode == "span") print count ? minx " " maxx : "none"
            else {
                for (y in row) if (!((y - 1) in row)) lines++
                print lines + 0
            }
        }'
}

# --- Windows -------------------------------------------------------------------------------

found=""
find_window() { # pid title-regex: sets $found to the first visible match
    found="$(x xdotool search --all --onlyvisible --pid "$1" --name "$2" 2>/dev/null | head -n 1)"
    [ -n "$found" ]
}

is_viewable() {
    x xwininfo -display "$DISPLAY" -id "$1" 2>/dev/null | grep -q 'Map State: IsViewable'
}
is_gone() { ! is_viewable "$1"; }

has_focus() {
    x xdotool windowactivate "$1" >/dev/null 2>&1 || true
    x xdotool windowfocus "$1" >/dev/null 2>&1 || true
    [ "$(x xdotool getwindowfocus 2>/dev/null)" = "$1" ]
}
focus() { wait_for 10 "keyboard focus on window $1" has_focus "$1"; }

window_origin() { # window: "x y" of its drawing area on the screen
    # xwininfo, since this xdotool's getwindowgeometry counts a frame's offset twice.
    x xwininfo -display "$DISPLAY" -id "$1" |
        awk '/Absolute upper-left X/ { ox = $NF } /Absolute upper-left Y/ { oy = $NF } END { print ox, oy }'
}
at_place() { [ "$(window_origin "$1")" = "$2 $3" ]; }
moved_from() { [ "$(window_origin "$1")" != "$2" ]; }
# place_window window x y: puts the window's drawing area there, clear of the other windows
# for the screenshots. Depending on its gravity the window manager places the frame or the
# drawing area at the requested point; a second move corrects the frame's offset.
place_window() {
    local before ox oy
    before="$(window_origin "$1")"
    [ "$before" = "$2 $3" ] && return 0
    x xdotool windowmove "$1" "$2" "$3"
    wait_for 10 "window $1 to move" moved_from "$1" "$before"
    read -r ox oy <<<"$(window_origin "$1")"
    if [ "$ox $oy" != "$2 $3" ]; then
        x xdotool windowmove "$1" $((2 * $2 - ox)) $((2 * $3 - oy))
    fi
    wait_for 10 "window $1 at ($2, $3)" at_place "$1" "$2" "$3"
}

click_at() { # window x y button
    x xdotool mousemove --window "$1" "$2" "$3"
    x xdotool click "$4"
}

type_text() { x xdotool type --delay 15 "$1"; }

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

# start_client name r g b left top: sets client_pid and client_window.
client_pid="" client_window=""
start_client() {
    local name="$1" red="$2" green="$3" blue="$4" left="$5" top="$6"
    "$client_bin" >"$work/client-$name.log" 2>&1 &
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
log_count() { grep -c -E "$1" "$server_log" || true; }
log_has() { [ "$(log_count "$1")" -ge "${2:-1}" ]; }

# The server's ID column (inside its frame) and the clients' listID, insets past the borders.
server_rows_are() {
    snap "$server_window" server || return 1
    local rows
    rows="$(pixels "$work/server.png" $(($(px 120) + 3)) $(($(px $((1560 + 600))) + 3)) \
        $(($(px 1215) - 6)) $(($(px 2010) - 6)) lines dark)"
    [ "$rows" -eq "$1" ]
}
client_rows_are() { # window name n
    snap "$1" "$2" || return 1
    local rows
    rows="$(pixels "$work/$2.png" $(($(px 6240) + 2)) $(($(px 8160) + 2)) \
        $(($(px 1215) - 4)) $(($(px 1620) - 4)) lines green)"
    [ "$rows" -eq "$3" ]
}
chat_lines() { # window name: green text lines in the chat box, its scroll bar left out
    snap "$1" "$2" || return 1
    pixels "$work/$2.png" $(($(px 120) + 2)) $(($(px 7560) + 2)) $(($(px 5895) - 24)) \
        $(($(px 1575) - 4)) lines green
}
chat_grew() { # window name baseline
    local n
    n="$(chat_lines "$1" "$2")" || return 1
    [ "$n" -gt "$3" ]
}

# ship_span file left top class: the columns of CLASS pixels in a band of rows across the upper
# half of a ship whose top-left corner would be at (left, top) twips, searched 20 pixels either
# side. With both barrels level the band holds nothing but the ship's outline, which spans from
# about 1 to 31 pixels right of its left edge there.
ship_span() {
    pixels "$1" $(($(px "$2") - 20)) $(($(px "$3") + 6)) $(($(px 500) + 40)) 6 span "$4"
}
ship_at() { # file left top class
    local span first last edge=20
    span="$(ship_span "$@")"
    [ "$span" != none ] || return 1
    read -r first last <<<"$span"
    [ "$first" -ge $((edge - 1)) ] && [ "$first" -le $((edge + 3)) ] &&
        [ "$last" -ge $((edge + 29)) ] && [ "$last" -le $((edge + 33)) ]
}
# Alpha's ship has reached its destination and Bravo's still stands at the start.
ships_placed() { # window name
    snap "$1" "$2" || return 1
    ship_at "$work/$2.png" "$dest_left" "$start_top" red &&
        ship_at "$work/$2.png" "$start_left" "$start_top" azure
}
nothing_at_destination() { # window name
    snap "$1" "$2" || return 1
    [ "$(ship_span "$work/$2.png" "$dest_left" "$start_top" red)" = none ]
}

process_ends() { ! kill -0 "$1" 2>/dev/null; }

# expect_exit pid name seconds: waits for the program to end by itself, with status 0.
expect_exit() {
    local pid="$1" name="$2" t0=$(($(date +%s%N) / 1000000))
    wait_for "$3" "$name to end" process_ends "$pid"
    local status=0
    wait "$pid" || status=$?
    log "$name ended with status $status after $(($(date +%s%N) / 1000000 - t0))ms"
    [ "$status" -eq 0 ] || fail "$name ended with status $status"
}

close_window() { x xdo close "$(printf '0x%x' "$1")"; }

# --- The display ---------------------------------------------------------------------------

export QT_QPA_PLATFORM=xcb QT_ENABLE_HIGHDPI_SCALING=0 QT_SCALE_FACTOR=1 QT_ACCESSIBILITY=0 \
    NO_AT_BRIDGE=1
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS QT_SCREEN_SCALE_FACTORS QT_FONT_DPI
export XDG_RUNTIME_DIR="$work/runtime" XDG_CONFIG_HOME="$work/config"
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME"
chmod 700 "$XDG_RUNTIME_DIR"

# Xvfb picks a free display number itself and reports it once it accepts clients.
Xvfb -displayfd 5 -screen 0 1680x1050x24 -dpi 96 -nolisten tcp 5>"$work/display" \
    >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
display_known() { [ -s "$work/display" ] && grep -q '^[0-9]' "$work/display"; }
wait_for 30 "Xvfb to report its display" display_known
DISPLAY=":$(head -n 1 "$work/display")"
export DISPLAY
log "Xvfb on $DISPLAY (pid $xvfb_pid)"

# A window manager, so that a close request reaches the programs as WM_DELETE_WINDOW.
openbox --sm-disable >"$work/openbox.log" 2>&1 &
openbox_pid=$!
wm_running() { x xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
wait_for 30 "openbox to manage the screen" wm_running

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
    "$client_bin" >"$work/client-$1.log" 2>&1 &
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

# Alpha is red, Bravo azure; both ships start with their top-left corner here.
start_left=2280 start_top=2520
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

# A click level with the ship's centre gives a step of (150, 0) twips a tick; the ship stops
# once the destination lies within its 500-twip extent.
click_x=600 click_y=$(px $((start_top + 250)))
dest_left=$start_left
while [ $((dest_left + 500)) -lt $((click_x * 15)) ]; do dest_left=$((dest_left + 150)); done

nothing_at_destination "$a_window" alpha || fail "Alpha's screen shows red at the destination already"
nothing_at_destination "$b_window" bravo || fail "Bravo's screen shows red at the destination already"
# Bravo aims level to the left; Alpha aims level to the right with the click.
x xdotool mousemove --window "$b_window" 20 "$click_y"
click_at "$a_window" "$click_x" "$click_y" 3
wait_for 20 "Alpha's ship at x=$dest_left on Alpha's screen" ships_placed "$a_window" alpha
wait_for 20 "Alpha's ship at x=$dest_left on Bravo's screen" ships_placed "$b_window" bravo
log "Alpha's ship flew to x=$dest_left twips on both screens; Bravo's stayed at the start"

# --- Chat ----------------------------------------------------------------------------------

a_chat="$(chat_lines "$a_window" alpha)" || fail "no picture of Alpha's window"
b_chat="$(chat_lines "$b_window" bravo)" || fail "no picture of Bravo's window"
focus "$a_window"
click_at "$a_window" "$(px $((120 + 5895 / 2)))" "$(px $((9240 + 495 / 2)))" 1
type_text "hello from Alpha"
x xdotool key Return
wait_for 20 "the chat line in Bravo's chat box" chat_grew "$b_window" bravo "$b_chat"
wait_for 20 "the chat line in Alpha's chat box" chat_grew "$a_window" alpha "$a_chat"
log "Alpha's chat line reached both chat boxes"

# --- A hit: Alpha shoots Bravo ------------------------------------------------------------

# A rectangle of a window's picture as a checksum, to tell when a scoreboard column changes.
region_sum() { # file x y w h
    x "$convert_bin" "$1" -crop "${4}x${5}+${2}+${3}" +repage -depth 8 rgb:- | md5sum | cut -c1-32
}
client_counts() { # window name: the kills and deaths columns
    snap "$1" "$2" || return 1
    echo "$(region_sum "$work/$2.png" $(($(px 10680) + 2)) $(($(px 8160) + 2)) \
        $(($(px 615) - 4)) $(($(px 1620) - 4)))" \
        "$(region_sum "$work/$2.png" $(($(px 11400) + 2)) $(($(px 8160) + 2)) \
            $(($(px 615) - 4)) $(($(px 1620) - 4)))"
}
server_counts() {
    snap "$server_window" server || return 1
    echo "$(region_sum "$work/server.png" $(($(px 4320) + 3)) $(($(px 2160) + 3)) \
        $(($(px 735) - 6)) $(($(px 2010) - 6)))" \
        "$(region_sum "$work/server.png" $(($(px 5160) + 3)) $(($(px 2160) + 3)) \
            $(($(px 735) - 6)) $(($(px 2010) - 6)))"
}
both_changed() { # before after: both checksums differ
    local b1 b2 a1 a2
    read -r b1 b2 <<<"$1"
    read -r a1 a2 <<<"$2"
    [ -n "$a1" ] && [ -n "$a2" ] && [ "$a1" != "$b1" ] && [ "$a2" != "$b2" ]
}
counts_changed() { # window name before
    local now
    now="$(client_counts "$1" "$2")" || return 1
    both_changed "$3" "$now"
}
server_counts_changed() {
    local now
    now="$(server_counts)" || return 1
    both_changed "$1" "$now"
}
bravo_placed() { # window name: Bravo's ship has come within range of Alpha's shots
    snap "$1" "$2" || return 1
    ship_at "$work/$2.png" "$b_left" "$start_top" azure
}

# Bravo flies level towards Alpha and stops about 2200 twips short of it, well inside the
# 31 ticks of 167 twips that a shot flies.
b_click_x=$(((dest_left - 2200) / 15))
b_left=$start_left
while [ $((b_left + 500)) -lt $((b_click_x * 15)) ]; do b_left=$((b_left + 150)); done
click_at "$b_window" "$b_click_x" "$click_y" 3
wait_for 20 "Bravo's ship at x=$b_left on Bravo's screen" bravo_placed "$b_window" bravo
wait_for 20 "Bravo's ship at x=$b_left on Alpha's screen" bravo_placed "$a_window" alpha

a_counts="$(client_counts "$a_window" alpha)" || fail "no picture of Alpha's window"
b_counts="$(client_counts "$b_window" bravo)" || fail "no picture of Bravo's window"
s_counts="$(server_counts)" || fail "no picture of the server's window"
# Aiming at Bravo's centre points Alpha's barrel level to the left; the press fires along it.
hit=""
for attempt in 1 2 3; do
    click_at "$a_window" "$(px $((b_left + 250)))" "$click_y" 1
    if wait_for_quietly 5 log_has 'was hit by'; then
        hit=1
        break
    fi
    log "no hit reported yet (attempt $attempt)"
done
[ -n "$hit" ] || fail "Alpha's shot never hit Bravo's ship"
wait_for 20 "the kill and the death on Alpha's scoreboard" counts_changed "$a_window" alpha "$a_counts"
wait_for 20 "the kill and the death on Bravo's scoreboard" counts_changed "$b_window" bravo "$b_counts"
wait_for 20 "the kill and the death in the server's list" server_counts_changed "$s_counts"
log "Alpha's shot hit Bravo: the kill and the death show on both scoreboards and the server's"

# One hit is one kill: while Alpha's snapshots could still show the shot (it lives under a
# second), no second report reaches the server and no scoreboard changes again.
a_counts="$(client_counts "$a_window" alpha)" || fail "no picture of Alpha's window"
b_counts="$(client_counts "$b_window" bravo)" || fail "no picture of Bravo's window"
s_counts="$(server_counts)" || fail "no picture of the server's window"
one_kill_everywhere() {
    [ "$(log_count 'was hit by')" -eq 1 ] &&
        [ "$(client_counts "$a_window" alpha)" = "$a_counts" ] &&
        [ "$(client_counts "$b_window" bravo)" = "$b_counts" ] &&
        [ "$(server_counts)" = "$s_counts" ]
}
watch_until=$(($(date +%s%N) / 1000000 + 2500))
while [ $(($(date +%s%N) / 1000000)) -lt "$watch_until" ]; do
    one_kill_everywhere || fail "one hit counted more than once ($(log_count 'was hit by') reports)"
done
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

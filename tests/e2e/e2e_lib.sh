# Helpers of the end-to-end scripts, which source this file: the run's work directory and its
# clean-up, waiting on conditions, the private display, windows, screenshots and their pixel
# classes, and the moves of a game in which Alpha (red) shoots Bravo (azure).
#
# A script sets $artifacts, calls e2e_begin, lists in $stop_on_exit the names of the variables
# that hold the pids of the programs it starts (the clean-up stops them in that order, then the
# display), and sets $server_log before it asks the server's log anything.

xvfb_pid="" openbox_pid="" stop_on_exit="" server_log=""

now_ms() { echo $(($(date +%s%N) / 1000000)); }

log() {
    local now
    now="$(now_ms)"
    printf '[e2e %5d.%01ds] %s\n' $(((now - started_ms) / 1000)) $(((now - started_ms) % 1000 / 100)) "$*"
}

fail() {
    log "FAIL: $*"
    exit 1
}

# e2e_arguments "$@": the command line every script takes, --server BIN --client BIN
# --artifacts DIR [--source DIR], into $server_bin, $client_bin, $artifacts and $source_dir (the
# current folder unless given); a usage line and status 2 for anything else.
e2e_arguments() {
    local me
    me="$(basename "$0")"
    server_bin="" client_bin="" artifacts="" source_dir="$PWD"
    while [ $# -gt 0 ]; do
        case "$1" in
        --server) server_bin="$2" ;;
        --client) client_bin="$2" ;;
        --artifacts) artifacts="$2" ;;
        --source) source_dir="$2" ;;
        *) echo "$me: unknown argument $1" >&2; exit 2 ;;
        esac
        shift 2
    done
    if [ ! -x "$server_bin" ] || [ ! -x "$client_bin" ] || [ -z "$artifacts" ]; then
        echo "usage: $me --server BIN --client BIN --artifacts DIR [--source DIR]" >&2
        exit 2
    fi
}

# e2e_begin tool...: checks that the tools are there, makes $work and takes over the clean-up.
e2e_begin() {
    local tool
    for tool in Xvfb openbox xdotool xdo xprop xwininfo import timeout "$@"; do
        command -v "$tool" >/dev/null || { echo "e2e: $tool is missing (run scripts/deps)" >&2; exit 1; }
    done
    # Debian's ImageMagick; a convert earlier on PATH may be something else.
    convert_bin=/usr/bin/convert
    [ -x "$convert_bin" ] || convert_bin="$(command -v convert)"
    # A failed run's pictures and logs replace those of the one before; a passing run clears them.
    rm -rf "$artifacts"
    work="$(mktemp -d /tmp/zanthe-e2e.XXXXXX)"
    started_ms="$(now_ms)"
    trap e2e_on_exit EXIT
    trap 'exit 1' INT TERM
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

e2e_on_exit() {
    local status=$? name
    set +e
    if [ "$status" -ne 0 ]; then
        if [ -n "$xvfb_pid" ] && kill -0 "$xvfb_pid" 2>/dev/null; then
            timeout 10 import -display "$DISPLAY" -window root "$work/failure-screen.png" 2>/dev/null
        fi
        mkdir -p "$artifacts"
        cp "$work"/*.png "$work"/*.log "$artifacts"/ 2>/dev/null
        log "screenshots and logs of the failed run: $artifacts"
    fi
    for name in $stop_on_exit; do
        stop_process "${!name}"
    done
    stop_process "$openbox_pid"
    stop_process "$xvfb_pid"
    rm -rf "$work"
    exit "$status"
}

# wait_for SECONDS DESCRIPTION COMMAND...: polls COMMAND until it succeeds.
wait_for() {
    local seconds="$1" what="$2"
    shift 2
    local deadline=$(($(date +%s) + seconds))
    until "$@"; do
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

# holds_for MS COMMAND...: COMMAND keeps succeeding for MS milliseconds; returns 1 the first time
# it does not. For what must not happen while it still could, which no time-out can tell.
holds_for() {
    local until=$(($(now_ms) + $1))
    shift
    while [ "$(now_ms)" -lt "$until" ]; do
        "$@" || return 1
    done
}

x() { timeout 20 "$@"; }

# Twips to pixels as the programs lay out: 15 twips a pixel, rounded.
px() { echo $((($1 * 2 + 15) / 30)); }

process_ends() { ! kill -0 "$1" 2>/dev/null; }

# expect_exit pid name [seconds]: waits for the program to end by itself, with status 0.
expect_exit() {
    local pid="$1" name="$2" t0
    t0="$(now_ms)"
    wait_for "${3:-20}" "$name to end" process_ends "$pid"
    local status=0
    wait "$pid" || status=$?
    log "$name ended with status $status after $(($(now_ms) - t0))ms"
    [ "$status" -eq 0 ] || fail "$name ended with status $status"
}

# --- The server's log ----------------------------------------------------------------------

log_count() { grep -c -E "$1" "$server_log" || true; }
log_has() { [ "$(log_count "$1")" -ge "${2:-1}" ]; }

# --- The display ---------------------------------------------------------------------------

# start_display: a private Xvfb display with openbox on it; exports DISPLAY and the settings
# under which the programs draw on it as the checks expect.
start_display() {
    export QT_QPA_PLATFORM=xcb QT_ENABLE_HIGHDPI_SCALING=0 QT_SCALE_FACTOR=1 QT_ACCESSIBILITY=0 \
        NO_AT_BRIDGE=1
    unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS QT_SCREEN_SCALE_FACTORS QT_FONT_DPI
    export XDG_RUNTIME_DIR="$work/runtime" XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state"
    mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME"
    chmod 700 "$XDG_RUNTIME_DIR"

    # Xvfb picks a free display number itself and reports it once it accepts clients.
    Xvfb -displayfd 5 -screen 0 1680x1050x24 -dpi 96 -nolisten tcp 5>"$work/display" \
        >"$work/xvfb.log" 2>&1 &
    xvfb_pid=$!
    wait_for 30 "Xvfb to report its display" display_known
    DISPLAY=":$(head -n 1 "$work/display")"
    export DISPLAY
    log "Xvfb on $DISPLAY (pid $xvfb_pid)"

    # A window manager, so that a close request reaches the programs as WM_DELETE_WINDOW.
    openbox --sm-disable >"$work/openbox.log" 2>&1 &
    openbox_pid=$!
    wait_for 30 "openbox to manage the screen" wm_running
}
display_known() { [ -s "$work/display" ] && grep -q '^[0-9]' "$work/display"; }
wm_running() { x xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }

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

close_window() { x xdo close "$(printf '0x%x' "$1")"; }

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

# A rectangle of a window's picture as a checksum, to tell when a scoreboard column changes.
region_sum() { # file x y w h
    x "$convert_bin" "$1" -crop "${4}x${5}+${2}+${3}" +repage -depth 8 rgb:- | md5sum | cut -c1-32
}

# --- A client's window ---------------------------------------------------------------------

client_rows_are() { # window name n: the rows of the scoreboard's ID column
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
# Clicks into the chat line, types the text and sends it.
say() { # window text
    focus "$1"
    click_at "$1" "$(px $((120 + 5895 / 2)))" "$(px $((9240 + 495 / 2)))" 1
    type_text "$2"
    x xdotool key Return
}

client_counts() { # window name: checksums of the scoreboard's kills and deaths columns
    snap "$1" "$2" || return 1
    echo "$(region_sum "$work/$2.png" $(($(px 10680) + 2)) $(($(px 8160) + 2)) \
        $(($(px 615) - 4)) $(($(px 1620) - 4)))" \
        "$(region_sum "$work/$2.png" $(($(px 11400) + 2)) $(($(px 8160) + 2)) \
            $(($(px 615) - 4)) $(($(px 1620) - 4)))"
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

# --- A game: Alpha flies, Bravo comes close, Alpha shoots it -------------------------------

# Alpha is red, Bravo azure; both ships start with their top-left corner here (twips). The
# clients' windows are $a_window and $b_window.
start_left=2280 start_top=2520
# The pixel row level with the ships' centres, and the column of Alpha's right click there: a
# step of (150, 0) twips a tick; the ship stops once the destination lies within its 500-twip
# extent, with its left edge at $dest_left.
click_y=$(px $((start_top + 250))) click_x=600
dest_left=$start_left
while [ $((dest_left + 500)) -lt $((click_x * 15)) ]; do dest_left=$((dest_left + 150)); done
# Bravo flies level towards Alpha and stops about 2200 twips short of it, with its left edge at
# $b_left: well inside the 31 ticks of 167 twips that a shot flies.
b_click_x=$(((dest_left - 2200) / 15))
b_left=$start_left
while [ $((b_left + 500)) -lt $((b_click_x * 15)) ]; do b_left=$((b_left + 150)); done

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
bravo_placed() { # window name: Bravo's ship has come within range of Alpha's shots
    snap "$1" "$2" || return 1
    ship_at "$work/$2.png" "$b_left" "$start_top" azure
}

# alpha_flies: a right click in Alpha's arena; Alpha's ship flies there on both screens while
# Bravo's stays at the start.
alpha_flies() {
    nothing_at_destination "$a_window" alpha || fail "Alpha's screen shows red at the destination already"
    nothing_at_destination "$b_window" bravo || fail "Bravo's screen shows red at the destination already"
    # Bravo aims level to the left; Alpha aims level to the right with the click.
    x xdotool mousemove --window "$b_window" 20 "$click_y"
    click_at "$a_window" "$click_x" "$click_y" 3
    wait_for 20 "Alpha's ship at x=$dest_left on Alpha's screen" ships_placed "$a_window" alpha
    wait_for 20 "Alpha's ship at x=$dest_left on Bravo's screen" ships_placed "$b_window" bravo
    log "Alpha's ship flew to x=$dest_left twips on both screens; Bravo's stayed at the start"
}

# bravo_comes_close: a right click in Bravo's arena brings its ship within range of Alpha's.
bravo_comes_close() {
    click_at "$b_window" "$b_click_x" "$click_y" 3
    wait_for 20 "Bravo's ship at x=$b_left on Bravo's screen" bravo_placed "$b_window" bravo
    wait_for 20 "Bravo's ship at x=$b_left on Alpha's screen" bravo_placed "$a_window" alpha
    log "Bravo's ship flew to x=$b_left twips on both screens"
}

# alpha_hits_bravo: Alpha fires at Bravo until the server's log reports a hit, then both
# scoreboards show a change in the kills and in the deaths column. Leaves the columns' checksums
# after the hit in $a_counts and $b_counts.
alpha_hits_bravo() {
    a_counts="$(client_counts "$a_window" alpha)" || fail "no picture of Alpha's window"
    b_counts="$(client_counts "$b_window" bravo)" || fail "no picture of Bravo's window"
    # Aiming at Bravo's centre points Alpha's barrel level to the left; the press fires along it.
    local attempt hit=""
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
    a_counts="$(client_counts "$a_window" alpha)" || fail "no picture of Alpha's window"
    b_counts="$(client_counts "$b_window" bravo)" || fail "no picture of Bravo's window"
    log "Alpha's shot hit Bravo: the kill and the death show on both scoreboards"
}

# One hit is one kill: one line of it in the server's log (a second hit within the second would
# be counted in a "was hit N more times" line) and neither scoreboard changes again.
hit_counted_once() {
    [ "$(log_count ' was hit ')" -eq 1 ] &&
        [ "$(client_counts "$a_window" alpha)" = "$a_counts" ] &&
        [ "$(client_counts "$b_window" bravo)" = "$b_counts" ]
}
# A shot lives under a second; this is how long Alpha's snapshots could still show it.
shot_life_ms=2500

#!/usr/bin/env bash
# End-to-end ban: the headless server with a ban file; a real zanthe-client under Xvfb joins,
# the operator bans it by its ID, which removes it; started again, the client is refused and
# its chat box reads the ban (read off the screen); the server restarts on the same file and
# the ban still holds.
# Usage: banned_client.sh --server BIN --client BIN --artifacts DIR
set -euo pipefail

# shellcheck source-path=SCRIPTDIR source=../e2e_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../e2e_lib.sh"
e2e_arguments "$@"
e2e_begin tesseract
stop_on_exit="m_pid server_pid"
m_pid="" server_pid=""

ban_file="$work/state/bans"
replies="$work/replies.log"
# start_server n: a headless server on a free port with the run's ban file; sets $port.
start_server() {
    server_log="$work/server-$1.log"
    rm -f "$work/commands"
    mkfifo "$work/commands"
    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \
        "$server_bin" --headless --port 0 --players 4 --ban-file "$ban_file" \
        <"$work/commands" >>"$replies" 2>"$server_log" &
    server_pid=$!
    exec 3>"$work/commands"
    wait_for 30 "the headless server's start-up lines" log_has 'operator commands on standard input'
    port="$(sed -n 's/.*hosting on port \([0-9]*\) .*/\1/p' "$server_log" | head -n 1)"
    [ -n "$port" ] || fail "no port in the server's start-up lines"
    log "headless server $1 (pid $server_pid) hosting on port $port"
}
send_command() { printf '%s\n' "$1" >&3; }
replied() { grep -q -E "$1" "$replies"; }

main_caption='^Zanthe Multi-Player V1\.0 \(no-sound\) Pellow$'
start_mallory() { # sets m_pid, m_window
    "$client_bin" --host 127.0.0.1 --port "$port" --name Mallory --colour 255,0,0 \
        >>"$work/client-Mallory.log" 2>&1 &
    m_pid=$!
    wait_for 60 "Mallory's main window" find_window "$m_pid" "$main_caption"
    m_window="$found"
    place_window "$m_window" 1 375
}
stop_mallory() {
    close_window "$m_window"
    expect_exit "$m_pid" "Mallory's client"
    m_pid=""
}

# The chat box's text as the player sees it: its picture, enlarged and inverted, read by OCR.
chat_text() { # name
    snap "$m_window" "$1" || return 1
    x "$convert_bin" "$work/$1.png" -crop "$(($(px 5895) - 24))x$(($(px 1575) - 4))+$(($(px 120) + 2))+$(($(px 7560) + 2))" \
        +repage -colorspace Gray -negate -resize 300% "$work/$1-chat.png" || return 1
    x tesseract "$work/$1-chat.png" - 2>/dev/null | tr -s ' \n' '  '
}
shows_ban() { # name
    local text
    text="$(chat_text "$1")" || return 1
    printf '%s\n' "$text" >"$work/$1-chat.txt"
    grep -q 'You are banned from this session' <<<"$text"
}

start_display
start_server 1
log_has "ban file $ban_file: 0 bans" || fail "the server did not report its (empty) ban file"

start_mallory
wait_for 30 "Mallory's registration" log_has 'registered colour'
mallory_id="$(sed -n -E 's/.*player ([0-9-]+) "Mallory" registered colour.*/\1/p' "$server_log" | head -n 1)"
[ -n "$mallory_id" ] || fail "no ID for Mallory in the server's log"

send_command "ban $mallory_id"
wait_for 10 "the ban's reply" replied '^banned 127\.0\.0\.1 \("Mallory"\) until unbanned$'
wait_for 10 "the kick that comes with the ban" replied "^kicked player $mallory_id\$"
grep -q '^127\.0\.0\.1 never Mallory$' "$ban_file" || fail "the ban file does not hold the ban"
stop_mallory
log "Mallory ($mallory_id) was banned and removed"

start_mallory
wait_for 30 "the ban text in Mallory's chat box" shows_ban refused-1
log_has 'refused 127\.0\.0\.1 port [0-9]+: You are banned from this session' ||
    fail "the server's log does not show the refusal"
stop_mallory
log "Mallory, started again, reads the ban"

# --- The ban outlives the server ------------------------------------------------------------

exec 3>&-
kill -TERM "$server_pid"
expect_exit "$server_pid" "the first headless server (SIGTERM)"
server_pid=""
start_server 2
log_has "ban file $ban_file: 1 bans" || fail "the restarted server did not load the ban"
start_mallory
wait_for 30 "the ban text after the restart" shows_ban refused-2
stop_mallory
log "after the restart Mallory is still refused"

send_command "unban 127.0.0.1"
wait_for 10 "the unban's reply" replied '^unbanned 127\.0\.0\.1$'
start_mallory
wait_for 30 "Mallory's registration after the unban" log_has 'registered colour'
stop_mallory
exec 3>&-
kill -TERM "$server_pid"
expect_exit "$server_pid" "the second headless server (SIGTERM)"
server_pid=""

for f in "$work"/client-*.log "$work"/server-*.log; do
    if grep -q -E 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$f"; then
        fail "a sanitizer reported an error in $(basename "$f")"
    fi
done
log "passed"

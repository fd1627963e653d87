#!/usr/bin/env bash
# Builds the two .debs with scripts/package and checks them: lintian finds no error, no file is
# in both, the dedicated server neither depends on nor links a widget, display or X library,
# the desktop entries, the AppStream data and the systemd unit validate, the unit gives up on an
# instance that keeps failing, and every program, unpacked, tells its version without a
# display.
# Usage: check_package.sh --source DIR --work DIR --version X.Y
set -euo pipefail

source_dir="" work="" version=""
while [ $# -gt 0 ]; do
    case "$1" in
    --source) source_dir="$2" ;;
    --work) work="$2" ;;
    --version) version="$2" ;;
    *) echo "check_package.sh: unknown argument $1" >&2; exit 2 ;;
    esac
    shift 2
done
[ -n "$source_dir" ] && [ -n "$work" ] && [ -n "$version" ] || {
    echo "usage: check_package.sh --source DIR --work DIR --version X.Y" >&2
    exit 2
}
for tool in lintian desktop-file-validate appstreamcli dpkg-deb systemd-analyze objdump ip; do
    command -v "$tool" >/dev/null || { echo "package: $tool is missing (run scripts/deps)" >&2; exit 1; }
done

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

rm -rf "$work/out" "$work/unpacked"
mkdir -p "$work"
# The sanitizer builds of the suite must not leak their settings into the package's build.
env -u ASAN_OPTIONS -u LSAN_OPTIONS -u UBSAN_OPTIONS \
    "$source_dir/scripts/package" --build-dir "$work/build" --output "$work/out" >"$work/package.log" 2>&1 ||
    { tail -n 40 "$work/package.log"; echo "FAIL: scripts/package"; exit 1; }
client_deb="$work/out/zanthe_${version}_amd64.deb"
server_deb="$work/out/zanthe-server_${version}_amd64.deb"
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 2 ] && [ -f "$client_deb" ] && [ -f "$server_deb" ] ||
    { echo "FAIL: expected zanthe and zanthe-server .debs in $work/out, got: ${debs[*]}"; exit 1; }
for deb in "$client_deb" "$server_deb"; do
    echo "built $(basename "$deb") ($(stat -c %s "$deb") bytes)"
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$(basename "$deb"): version is not $version"
    # lintian refuses to speak as root without this; its errors fail the test, the rest is shown.
    lintian_out="$(lintian --allow-root --fail-on error "$deb" 2>&1)" || fail "lintian reports errors"
    [ -n "$lintian_out" ] && echo "$lintian_out"
done

# What a machine without a desktop gets: the dedicated server needs no widget, display or X
# library, neither declared nor linked.
desktop_libs='qt6gui|qt6widgets|qt6multimedia|Qt6Gui|Qt6Widgets|Qt6Multimedia|libx11|libxcb|X11|xcb|libgl|libGL|libEGL|wayland'
client_depends="$(dpkg-deb -f "$client_deb" Depends)" server_depends="$(dpkg-deb -f "$server_deb" Depends)"
echo "zanthe Depends: $client_depends"
echo "zanthe-server Depends: $server_depends"
for lib in libqt6core6 libqt6network6 libqt6widgets6 libc6; do
    grep -q "$lib" <<<"$client_depends" || fail "zanthe: Depends lacks $lib (dpkg-shlibdeps)"
done
for lib in libqt6core6 libqt6network6 libc6; do
    grep -q "$lib" <<<"$server_depends" || fail "zanthe-server: Depends lacks $lib (dpkg-shlibdeps)"
done
grep -Eq "$desktop_libs" <<<"$server_depends" && fail "zanthe-server depends on a desktop library"
# The game draws names in every script: it recommends the CJK and colour emoji fonts.
client_recommends="$(dpkg-deb -f "$client_deb" Recommends)"
for font in fonts-noto-cjk fonts-noto-color-emoji; do
    grep -q "$font" <<<"$client_recommends" || fail "zanthe: Recommends lacks $font (names in every script)"
done

# Side by side: no file may be in both packages.
files_of() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print $6 }' | sort; }
shared="$(comm -12 <(files_of "$client_deb") <(files_of "$server_deb"))"
[ -z "$shared" ] || fail "files in both packages: $shared"

client_root="$work/unpacked/client" server_root="$work/unpacked/server"
mkdir -p "$client_root" "$server_root"
dpkg-deb -x "$client_deb" "$client_root"
dpkg-deb -x "$server_deb" "$server_root"
needed="$(objdump -p "$server_root/usr/games/zanthe-server" | awk '$1 == "NEEDED" { print $2 }')"
grep -q libQt6Network <<<"$needed" || fail "zanthe-server does not link Qt Network"
grep -Eq "$desktop_libs" <<<"$needed" && fail "zanthe-server links a desktop library: $needed"

for desktop in "$client_root"/usr/share/applications/*.desktop; do
    desktop-file-validate "$desktop" || fail "desktop-file-validate $(basename "$desktop")"
done
server_entry="$client_root/usr/share/applications/org.zanthe.Zanthe.Server.desktop"
grep -q '^Categories=.*Game;' "$server_entry" || fail "the server's desktop entry is not in the Game category"
grep -q '^Exec=/usr/games/zanthe-server-window$' "$server_entry" ||
    fail "the server's desktop entry does not start the window"
# The window class each program sets, so that a dock matches its windows with the entry.
grep -qx 'StartupWMClass=zanthe-client' "$client_root/usr/share/applications/org.zanthe.Zanthe.desktop" ||
    fail "the game's desktop entry does not name its window class"
grep -qx 'StartupWMClass=zanthe-server' "$server_entry" ||
    fail "the server's desktop entry does not name its window class"
for metainfo in "$client_root"/usr/share/metainfo/*.xml; do
    appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate $(basename "$metainfo")"
done
[ -z "$(ls -A "$server_root/usr/share/applications" "$server_root/usr/share/icons" 2>/dev/null)" ] ||
    fail "zanthe-server has menu entries or icons"

# The window's binary says its version as zanthe-server: it is that program's window.
for entry in client:zanthe-client:zanthe-client client:zanthe-server-window:zanthe-server \
    server:zanthe-server:zanthe-server; do
    IFS=: read -r package program says <<<"$entry"
    root="$work/unpacked/$package"
    binary="$root/usr/games/$program"
    [ -x "$binary" ] || { fail "$program is not in /usr/games of its package"; continue; }
    got="$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$binary" --version)" ||
        fail "$program --version failed"
    [ "$got" = "$says $version" ] || fail "$program --version said '$got'"
    [ -s "$root/usr/share/man/man6/$program.6.gz" ] || fail "no manual page for $program"
done
# Without the window installed beside it, zanthe-server says where the window is.
got="$(env -u QT_QPA_PLATFORM -u WAYLAND_DISPLAY DISPLAY=:99 "$server_root/usr/games/zanthe-server" 2>&1)" && fail "zanthe-server opened no window but exited 0"
grep -q 'the window is not installed' <<<"$got" || fail "zanthe-server without its window said: $got"

unit="$server_root/lib/systemd/system/zanthe-server@.service"
grep -q '^ExecStart=/usr/games/zanthe-server --headless --port %i' "$unit" ||
    fail "the unit does not start the headless server on its instance's port"
# systemd's own check, on a copy that runs the unpacked binary (the manual is not installed
# here); a warning, an unknown key for one, fails it too.
mkdir -p "$work/unit"
sed "s|^ExecStart=/usr/games/|ExecStart=$server_root/usr/games/|" "$unit" >"$work/unit/zanthe-server@.service"
verify_out="$(systemd-analyze verify --man=no "$work/unit/zanthe-server@.service" 2>&1)" &&
    [ -z "$verify_out" ] || fail "systemd-analyze verify: $verify_out"
# An instance that cannot start (its port taken) restarts RestartSec apart; those restarts
# must reach StartLimitBurst within StartLimitIntervalSec, or it would restart for ever.
unit_key() { # section key: the value, seconds without their "s"
    awk -v section="[$1]" -v key="$2=" '
        /^\[/ { inside = ($0 == section) }
        inside && index($0, key) == 1 { value = substr($0, length(key) + 1); sub(/s$/, "", value); print value; exit }' "$unit"
}
interval="$(unit_key Unit StartLimitIntervalSec)" burst="$(unit_key Unit StartLimitBurst)"
restart="$(unit_key Service RestartSec)"
if [[ "$interval" =~ ^[0-9]+$ && "$burst" =~ ^[0-9]+$ && "$restart" =~ ^[0-9]+$ ]]; then
    [ $((burst * restart)) -lt "$interval" ] ||
        fail "$burst starts ${restart}s apart do not fit into the start limit's ${interval}s"
else
    fail "the unit lacks StartLimitIntervalSec and StartLimitBurst in [Unit] or RestartSec in seconds"
fi
# The steps of HOSTING.md that run without systemd, as the installed document gives them.
hosting="$server_root/usr/share/doc/zanthe-server/HOSTING.md"
# The firewall: the nftables commands, in a network namespace of their own so the machine's
# rules stay untouched, twice (the second time as on a machine that has the table already).
mapfile -t nft_steps < <(sed -n 's/^    sudo \(nft .*\)$/\1/p' "$hosting")
namespace="zanthe-package-$$"
if [ ${#nft_steps[@]} -lt 3 ]; then
    fail "HOSTING.md gives no nftables commands (found ${#nft_steps[@]})"
elif ! command -v nft >/dev/null || ! ip netns add "$namespace" 2>/dev/null; then
    echo "SKIP: the nftables steps of HOSTING.md (needs nft and a network namespace, as root)"
else
    for round in 1 2; do
        for step in "${nft_steps[@]}"; do
            out="$(ip netns exec "$namespace" bash -c "$step" 2>&1)" ||
                fail "HOSTING.md's '$step' failed (round $round): $out"
        done
    done
    # Read whole before grep looks: grep -q stops reading at the first match, and under pipefail
    # the listing's write into a closed pipe would count as a failure.
    chain="$(ip netns exec "$namespace" nft list chain inet filter input 2>&1)" || chain=""
    grep -q "tcp dport 4000 accept" <<<"$chain" ||
        fail "HOSTING.md's nftables commands did not let TCP port 4000 in; the chain: $chain"
    ip netns del "$namespace"
fi
# The multiplexer: the document's tmux line, detached, on a socket of its own, the binary from
# the unpacked package and a free port; the session must come up, answer a command and quit.
tmux_step="$(grep -E "^    tmux new -s zanthe '/usr/games/zanthe-server --headless " "$hosting" | sed 's/^    //')"
if [ -z "$tmux_step" ]; then
    fail "HOSTING.md gives no tmux line naming /usr/games/zanthe-server"
elif ! command -v tmux >/dev/null; then
    echo "SKIP: the tmux step of HOSTING.md (no tmux; run scripts/deps)"
else
    [ -x "$server_root/usr/games/zanthe-server" ] || fail "HOSTING.md's path is not in the package"
    socket="zanthe-package-$$"
    step="${tmux_step/tmux new /tmux -L $socket new -d -x 200 -y 50 }"
    step="${step//\/usr\/games\//$server_root/usr/games/}"
    step="$(sed -E 's/--port [0-9]+/--port 0/' <<<"$step")"
    pane() { tmux -L "$socket" capture-pane -p -t zanthe 2>/dev/null; }
    wait_pane() { # pattern: waits up to 30 s for it on the pane
        for _ in $(seq 300); do pane | grep -q "$1" && return 0; sleep 0.1; done
        return 1
    }
    env -u DISPLAY -u WAYLAND_DISPLAY -u TMUX bash -c "$step" || fail "HOSTING.md's '$tmux_step' failed"
    if wait_pane 'operator commands on standard input'; then
        tmux -L "$socket" send-keys -t zanthe uptime Enter
        wait_pane '^Uptime: ' || fail "the server in tmux did not answer uptime: $(pane)"
        tmux -L "$socket" send-keys -t zanthe quit Enter
        for _ in $(seq 300); do tmux -L "$socket" has-session -t zanthe 2>/dev/null || break; sleep 0.1; done
        tmux -L "$socket" has-session -t zanthe 2>/dev/null && fail "quit did not end the tmux session"
    else
        fail "HOSTING.md's tmux line did not bring up the server: $(pane)"
    fi
    tmux -L "$socket" kill-server 2>/dev/null || true
fi

for package in zanthe zanthe-server; do
    [ "$package" = zanthe ] && root="$client_root" || root="$server_root"
    [ -s "$root/usr/share/doc/$package/copyright" ] || fail "$package: no copyright file"
    cmp -s "$root/usr/share/doc/$package/LICENSE" "$source_dir/LICENSE" ||
        fail "$package: the licence is not installed"
done

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "passed"

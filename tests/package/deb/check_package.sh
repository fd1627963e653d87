#!/usr/bin/env bash
# Builds the .deb with scripts/package and checks it: lintian finds no error, the desktop
# entries, the AppStream data and the systemd unit validate, the unit gives up on an instance
# that keeps failing, and both programs, unpacked, tell their version without a display.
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
for tool in lintian desktop-file-validate appstreamcli dpkg-deb systemd-analyze; do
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
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "FAIL: expected one .deb in $work/out"; exit 1; }
deb="${debs[0]}"
echo "built $(basename "$deb") ($(stat -c %s "$deb") bytes)"

[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "the package's version is not $version"
depends="$(dpkg-deb -f "$deb" Depends)"
echo "Depends: $depends"
for lib in libqt6core6 libqt6network6 libqt6widgets6 libc6; do
    grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib (dpkg-shlibdeps)"
done

recommends="$(dpkg-deb -f "$deb" Recommends)"
for font in fonts-noto-cjk fonts-noto-color-emoji; do
    grep -q "$font" <<<"$recommends" || fail "Recommends lacks $font (names in every script)"
done

# lintian refuses to speak as root without this; its errors fail the test, the rest is shown.
lintian_out="$(lintian --allow-root --fail-on error "$deb" 2>&1)" || fail "lintian reports errors"
[ -n "$lintian_out" ] && echo "$lintian_out"

dpkg-deb -x "$deb" "$work/unpacked"
root="$work/unpacked"
for desktop in "$root"/usr/share/applications/*.desktop; do
    desktop-file-validate "$desktop" || fail "desktop-file-validate $(basename "$desktop")"
done
grep -q '^Categories=.*Game;' "$root/usr/share/applications/org.zanthe.Zanthe.Server.desktop" ||
    fail "the server's desktop entry is not in the Game category"
# The window class each program sets, so that a dock matches its windows with the entry.
grep -qx 'StartupWMClass=zanthe-client' "$root/usr/share/applications/org.zanthe.Zanthe.desktop" ||
    fail "the game's desktop entry does not name its window class"
grep -qx 'StartupWMClass=zanthe-server' "$root/usr/share/applications/org.zanthe.Zanthe.Server.desktop" ||
    fail "the server's desktop entry does not name its window class"
for metainfo in "$root"/usr/share/metainfo/*.xml; do
    appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate $(basename "$metainfo")"
done

for program in zanthe-server zanthe-client; do
    binary="$root/usr/games/$program"
    [ -x "$binary" ] || { fail "$program is not in /usr/games"; continue; }
    got="$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$binary" --version)" ||
        fail "$program --version failed"
    [ "$got" = "$program $version" ] || fail "$program --version said '$got'"
    [ -s "$root/usr/share/man/man6/$program.6.gz" ] || fail "no manual page for $program"
done
unit="$root/lib/systemd/system/zanthe-server@.service"
grep -q '^ExecStart=/usr/games/zanthe-server --headless --port %i' "$unit" ||
    fail "the unit does not start the headless server on its instance's port"
# systemd's own check, on a copy that runs the unpacked binary (the manual is not installed
# here); a warning, an unknown key for one, fails it too.
mkdir -p "$work/unit"
sed "s|^ExecStart=/usr/games/|ExecStart=$root/usr/games/|" "$unit" >"$work/unit/zanthe-server@.service"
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
[ -s "$root/usr/share/doc/zanthe/copyright" ] || fail "no copyright file"
cmp -s "$root/usr/share/doc/zanthe/LICENSE" "$source_dir/LICENSE" || fail "the licence is not installed"

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "passed"

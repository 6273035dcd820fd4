#!/usr/bin/env bash
# The self-contained demo behind `scripts/run --demo`: a virtual X display
# with its own D-Bus and accessibility buses, the small test editor, and a
# loopback DEMO provider (scripts/demo_provider.py, no real language model).
# It types a sample sentence into the editor, waits for the bubble, opens the
# settings window with the hot key, and saves screenshots, printing their
# paths. Nothing of the user's own configuration, keys or log is touched:
# HOME and the XDG folders point into a temporary directory.
#
# Environment: MIVRA_BUILD_DIR (default build-release), MIVRA_DEMO_OUT (where
# the screenshots go, default ./demo-output), MIVRA_DEMO_KEEP=1 keeps the
# temporary directory (configuration, log, provider requests).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build=${MIVRA_BUILD_DIR:-build-release}
out=${MIVRA_DEMO_OUT:-$root/demo-output}
sentence="She go to school every days."

say() { printf 'demo: %s\n' "$*"; }
die() { printf 'demo: %s\n' "$*" >&2; exit 1; }

scripts/deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIVRA_BUILD_TESTS=ON \
    -DMIVRA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target mivra-grammar mivra_fixture_editor
app=$build/src/mivra-grammar
editor=$build/tests/mivra_fixture_editor
[ -x "$app" ] && [ -x "$editor" ] || die "build did not produce $app and $editor"
# A config.json beside the executable wins over every other place; the demo
# must not run on the user's own key.
[ -e "$(dirname "$app")/config.json" ] &&
    die "$(dirname "$app")/config.json exists and would be used instead of the demo configuration; move it away first"

python=/usr/bin/python3
[ -x "$python" ] || python=python3

work=$(mktemp -d /tmp/mivra-demo.XXXXXX)
mkdir -p "$work/home" "$work/config" "$work/state" "$work/cache" "$work/run" "$out"
chmod 700 "$work/run"
pids=()
cleanup() {
    local i
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
    wait 2>/dev/null || true
    if [ "${MIVRA_DEMO_KEEP:-0}" = 1 ]; then say "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_STATE_HOME=$work/state
export XDG_CACHE_HOME=$work/cache XDG_RUNTIME_DIR=$work/run
unset DBUS_SESSION_BUS_ADDRESS AT_SPI_BUS_ADDRESS WAYLAND_DISPLAY

# Virtual display on the first free number.
n=90
while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY=:$n
for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
xdpyinfo >/dev/null 2>&1 || die "Xvfb did not start (see $work/xvfb.log)"
say "virtual display $DISPLAY"

# Session bus, then the accessibility bus the agent reads the editor through.
eval "$(dbus-launch --sh-syntax)"
pids+=("$DBUS_SESSION_BUS_PID")
/usr/libexec/at-spi-bus-launcher --launch-immediately >"$work/atspi.log" 2>&1 &
pids+=($!)
sleep 0.5

# The demo provider.
"$python" scripts/demo_provider.py --log "$work/provider-requests.jsonl" >"$work/provider.out" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q '^listening ' "$work/provider.out" 2>/dev/null && break; sleep 0.1; done
url=$(awk '/^listening /{print $2}' "$work/provider.out")
[ -n "$url" ] || die "demo provider did not start (see $work/provider.out)"
say "DEMO provider (canned answers, no language model) at $url"

cat >"$work/config.json" <<EOF
{
  "api_key": "demo-key-not-a-secret",
  "base_url": "$url",
  "model": "demo",
  "disclaimer_accepted": true,
  "typed_check": true,
  "selection_check": true,
  "clipboard_monitor": false,
  "bubble_show_ms": 60000
}
EOF
chmod 600 "$work/config.json"

# The editor reads commands on its standard input.
mkfifo "$work/editor.in"
"$editor" <"$work/editor.in" >"$work/editor.out" 2>&1 &
pids+=($!)
exec 3>"$work/editor.in"
echo "focus entry" >&3
sleep 1

(cd "$work" && exec "$root/$app") &
pids+=($!)
log=$work/state/mivra-grammar/MivraGrammar.log
for _ in $(seq 100); do grep -q '已启动' "$log" 2>/dev/null && break; sleep 0.1; done
grep -q '已启动' "$log" 2>/dev/null || die "the agent did not start (see $log)"
say "agent started"
echo "focus entry" >&3
sleep 0.5

say "typing: $sentence"
xdotool type --delay 60 "$sentence"

bubble=""
for _ in $(seq 150); do
    bubble=$(xdotool search --onlyvisible --name '^mivra-grammar bubble$' 2>/dev/null | head -1) || true
    [ -n "$bubble" ] && break
    sleep 0.1
done
[ -n "$bubble" ] || die "no bubble appeared (see $log)"
sleep 0.5
import -window root "$out/bubble.png"
eval "$(xdotool getwindowgeometry --shell "$bubble")"
bx=$X by=$Y bw=$WIDTH bh=$HEIGHT
# The tab row sits 8 points below the bubble's top edge when it shows two rows;
# the Analyze tab is the second, 82 points from the left edge.
xdotool mousemove $((bx + 82 + 35)) $((by + 8 + 11)) click 1
for _ in $(seq 100); do grep -q '演示服务' "$log" 2>/dev/null && break; sleep 0.1; done
sleep 0.7
import -window root "$out/bubble-analyze.png"
say "bubble at ${bx},${by} (${bw}x${bh})"

xdotool key ctrl+shift+comma
settings=""
for _ in $(seq 50); do
    settings=$(xdotool search --onlyvisible --name '设置$' 2>/dev/null | head -1) || true
    [ -n "$settings" ] && break
    sleep 0.1
done
sleep 0.5
import -window root "$out/settings.png"
[ -n "$settings" ] || say "the settings window did not appear (see $log)"

say "screenshots:"
printf '  %s\n' "$out/bubble.png" "$out/bubble-analyze.png" "$out/settings.png"
cp "$log" "$out/MivraGrammar.log" 2>/dev/null && say "log: $out/MivraGrammar.log"

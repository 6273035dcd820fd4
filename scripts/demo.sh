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

sentence="She go to school every days."

# shellcheck source=desktop_env.sh
. scripts/desktop_env.sh
# Either may be absolute or relative to the repository.
build=$(repo_path "${MIVRA_BUILD_DIR:-build-release}")
out=$(repo_path "${MIVRA_DEMO_OUT:-demo-output}")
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

desktop_init
mkdir -p "$out"
desktop_start
say "virtual display $DISPLAY"
provider_start
say "DEMO provider (canned answers, no language model) at $provider_url"
editor_start "$editor"
sleep 0.5
agent_start "$app" '"typed_check": true, "selection_check": true, "clipboard_monitor": false, "bubble_show_ms": 60000,'
log=$agent_log
say "agent started"

say "typing: $sentence"
xdotool type --delay 60 "$sentence"

bubble=""
for _ in $(seq 150); do
    bubble=$(bubble_window)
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

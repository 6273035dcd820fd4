#!/usr/bin/env bash
# The agent at rest beside other programs, on a private virtual desktop with
# the focus in the fixture editor's text view (10 KB of prose), nothing
# typed:
#   quiet     nothing changes anywhere; GoldenDict (a dictionary that also
#             waits in the background for the user, not a writing tool) is
#             measured over the same stretch as a reference;
#   gtk       an unfocused GTK window (a second fixture editor) appends a
#             line to its text view 20 times a second;
#   chromium  an unfocused Chromium page updates a text node 10 times a
#             second.
# CPU is the kernel's run-time of every thread of the process, in
# nanoseconds (/proc/PID/task/*/schedstat), as a share of one core; wakes
# are the times its threads went to sleep of their own accord (voluntary
# context switches), per minute. GoldenDict
# is installed here if missing (Debian package goldendict); the project does
# not depend on it.
# Usage: bench/idle_peers.sh [BUILD_DIR]   (default build-release; targets
# mivra-grammar and mivra_fixture_editor). Environment: MIVRA_AGENT (another
# agent binary), MIVRA_IDLE_SECONDS (60), MIVRA_CASES ("quiet gtk chromium").
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build-release}
app=${MIVRA_AGENT:-$root/$build/src/mivra-grammar}
editor=$root/$build/tests/mivra_fixture_editor
[ -x "$app" ] && [ -x "$editor" ] || {
    echo "build $build first (targets mivra-grammar mivra_fixture_editor)" >&2
    exit 1
}
seconds=${MIVRA_IDLE_SECONDS:-60}
cases=${MIVRA_CASES:-quiet gtk chromium}
if ! command -v goldendict >/dev/null; then
    [ "$(id -u)" = 0 ] || {
        echo "goldendict is not installed (apt-get install goldendict)" >&2
        exit 1
    }
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends goldendict >/dev/null
fi

# shellcheck source=../scripts/desktop_env.sh
. scripts/desktop_env.sh
desktop_init
desktop_start
provider_start
editor_start "$editor"
echo "fill view 10000" >&3
xdotool mousemove 5 5

# The neighbour: a second fixture editor, driven on fd 4.
mkfifo "$work/neighbour.in"
NO_AT_BRIDGE=0 "$editor" <"$work/neighbour.in" >"$work/neighbour.out" 2>&1 &
desktop_pids+=($!)
exec 4>"$work/neighbour.in"
for _ in $(seq 100); do grep -q '^ready' "$work/neighbour.out" 2>/dev/null && break; sleep 0.1; done
echo "set view a log window" >&4

goldendict >"$work/goldendict.out" 2>&1 &
golden_pid=$!
desktop_pids+=("$golden_pid")
sleep 5

agent_start "$app" '"typed_check": true, "selection_check": true, "clipboard_monitor": false,'
refocus() {
    echo "focus view" >&3
    sleep 1
    xdotool key ctrl+End
}
refocus

run_ns() {
    local total=0 t
    for t in /proc/"$1"/task/*/schedstat; do
        total=$((total + $(cut -d' ' -f1 "$t" 2>/dev/null || echo 0)))
    done
    echo "$total"
}
wakes() {
    local total=0 t
    for t in /proc/"$1"/task/*/status; do
        total=$((total + $(awk '/^voluntary_ctxt_switches:/{print $2}' "$t" 2>/dev/null || echo 0)))
    done
    echo "$total"
}
share() { awk -v ns="$1" -v s="$2" 'BEGIN { printf "%.4f", 100 * ns / 1e9 / s }'; }

# Past the agent's reads after the last input.
sleep 8
printf '%-9s %9s %12s %12s %12s\n' case agent% agent_wakes goldendict% golden_wakes
for c in $cases; do
    case $c in
        quiet) ;;
        gtk)
            echo "chatter view 20" >&4
            sleep 2
            ;;
        chromium)
            cat >"$work/ticker.html" <<'EOF'
<!doctype html><title>ticker</title><p>Price: <span id="t">0</span></p>
<script>let n = 0; setInterval(() => { document.getElementById("t").textContent = ++n; }, 100);</script>
EOF
            chromium --no-sandbox --force-renderer-accessibility --no-first-run \
                --user-data-dir="$work/chromium" --window-position=640,0 --window-size=600,400 \
                "file://$work/ticker.html" >"$work/chromium.out" 2>&1 &
            chromium_pid=$!
            desktop_pids+=("$chromium_pid")
            sleep 20
            refocus
            sleep 8
            ;;
        *) die "unknown case $c" ;;
    esac
    a0=$(run_ns "$agent_pid") g0=$(run_ns "$golden_pid")
    aw0=$(wakes "$agent_pid") gw0=$(wakes "$golden_pid")
    sleep "$seconds"
    a1=$(run_ns "$agent_pid") g1=$(run_ns "$golden_pid")
    aw1=$(wakes "$agent_pid") gw1=$(wakes "$golden_pid")
    per_minute() { awk -v n="$1" -v s="$seconds" 'BEGIN { printf "%.1f", n * 60 / s }'; }
    golden="" golden_wakes=""
    if [ "$c" = quiet ]; then
        golden=$(share $((g1 - g0)) "$seconds") golden_wakes=$(per_minute $((gw1 - gw0)))
    fi
    printf '%-9s %9s %12s %12s %12s\n' "$c" "$(share $((a1 - a0)) "$seconds")" \
        "$(per_minute $((aw1 - aw0)))" "$golden" "$golden_wakes"
    case $c in
        gtk) echo "chatter view 0" >&4 ;;
        chromium) kill "$chromium_pid" 2>/dev/null || true ;;
    esac
done

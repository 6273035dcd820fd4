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
editor_pid=${desktop_pids[-1]}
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
for _ in $(seq 100); do
    xdotool search --onlyvisible --pid "$golden_pid" >/dev/null 2>&1 && break
    sleep 0.2
done
sleep 3

agent_start "$app" '"typed_check": true, "selection_check": true, "clipboard_monitor": false,'
# The editor must hold the keyboard: a peer that took it would count its
# caret's blinking, and the agent would watch the wrong window.
editor_window=$(xdotool search --onlyvisible --pid "$editor_pid" 2>/dev/null | head -1)
refocus() {
    local _
    for _ in 1 2 3 4 5; do
        [ -n "$editor_window" ] && xdotool windowfocus "$editor_window" 2>/dev/null
        echo "focus view" >&3
        sleep 1
        [ "$(xdotool getwindowfocus getwindowpid 2>/dev/null)" = "$editor_pid" ] && break
    done
    [ "$(xdotool getwindowfocus getwindowpid 2>/dev/null)" = "$editor_pid" ] ||
        say "warning: the editor does not seem to hold the keyboard"
    xdotool key ctrl+End
}
refocus

# One line per thread: id, run-time in nanoseconds, voluntary switches.
threads_of() {
    local t
    for t in /proc/"$1"/task/*; do
        [ -r "$t/schedstat" ] || continue
        printf '%s %s %s\n' "${t##*/}" "$(cut -d' ' -f1 "$t/schedstat")" \
            "$(awk '/^voluntary_ctxt_switches:/{print $2}' "$t/status")"
    done 2>/dev/null
}
# What the threads alive at the end did since the start (a thread that ended
# in between is left out; one that began counts from zero): "NS SWITCHES".
since() {
    awk 'NR == FNR { ns[$1] = $2; sw[$1] = $3; next }
         { n += $2 - ns[$1]; w += $3 - sw[$1] } END { print n + 0, w + 0 }' "$1" "$2"
}
share() { awk -v ns="$1" -v s="$2" 'BEGIN { printf "%.4f", 100 * ns / 1e9 / s }'; }

# Past the agent's reads after the last input.
sleep 8
printf '%-9s %9s %12s %12s %12s\n' case agent% agent_wakes goldendict% golden_wakes
for c in $cases; do
    case $c in
        quiet) refocus ;;
        gtk)
            refocus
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
    threads_of "$agent_pid" >"$work/agent.0"
    threads_of "$golden_pid" >"$work/golden.0"
    sleep "$seconds"
    threads_of "$agent_pid" >"$work/agent.1"
    threads_of "$golden_pid" >"$work/golden.1"
    per_minute() { awk -v n="$1" -v s="$seconds" 'BEGIN { printf "%.1f", n * 60 / s }'; }
    read -r a aw < <(since "$work/agent.0" "$work/agent.1")
    golden="" golden_wakes=""
    if [ "$c" = quiet ]; then
        read -r g gw < <(since "$work/golden.0" "$work/golden.1")
        golden=$(share "$g" "$seconds") golden_wakes=$(per_minute "$gw")
    fi
    printf '%-9s %9s %12s %12s %12s\n' "$c" "$(share "$a" "$seconds")" "$(per_minute "$aw")" \
        "$golden" "$golden_wakes"
    case $c in
        gtk) echo "chatter view 0" >&4 ;;
        chromium) kill "$chromium_pid" 2>/dev/null || true ;;
    esac
done

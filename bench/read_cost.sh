#!/usr/bin/env bash
# What watching the focused text costs, by document size: on a private
# virtual desktop with focus at the end of the fixture editor's text view
# holding 10 KB, 1 MB and 5 MB of prose, for each reading mode
#   none    no agent (the editor's own cost),
#   poll    the agent reading at fixed intervals (MIVRA_READ=poll),
#   events  the agent reading on reported changes (the default),
# the agent's and the editor's CPU over an idle stretch and while typing
# (about 8 characters a second, no sentence ends, so no requests), and the
# agent's resident memory after the idle stretch. The agent is started
# afresh for every document, after the text is in place.
# Usage: bench/read_cost.sh [BUILD_DIR]   (default build-release; targets
# mivra-grammar and mivra_fixture_editor). Environment: MIVRA_MODES,
# MIVRA_SIZES (bytes), MIVRA_IDLE_SECONDS (30), MIVRA_TYPE_SECONDS (15),
# MIVRA_AGENT (another agent binary, to compare builds),
# MIVRA_SENTENCE_ENDS=1 (typing ends a sentence every ~6 s, see below),
# MIVRA_PERF=DIR (a `perf record` profile of the agent while typing, one
# MODE-BYTES.data file per run in DIR).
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
modes=${MIVRA_MODES:-none poll events}
sizes=${MIVRA_SIZES:-10000 1000000 5000000}
idle_seconds=${MIVRA_IDLE_SECONDS:-30}
type_seconds=${MIVRA_TYPE_SECONDS:-15}

# shellcheck source=../scripts/desktop_env.sh
. scripts/desktop_env.sh
desktop_init
desktop_start
provider_start
editor_start "$editor"
editor_pid=${desktop_pids[-1]}
xdotool mousemove 5 5

hz=$(getconf CLK_TCK)
cpu_ticks() { [ -n "$1" ] && awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat" || echo 0; }
rss_kb() { awk '/^VmRSS:/{print $2}' "/proc/$1/status"; }
percent() { awk -v t="$1" -v hz="$hz" -v s="$2" 'BEGIN { printf "%.3f", 100 * t / hz / s }'; }

# Words without sentence ends, long enough for the typing stretch; with
# MIVRA_SENTENCE_ENDS=1 a sentence ends about every 6 seconds instead, each
# one checked (a request and a bubble), as someone writing would.
typing=""
if [ "${MIVRA_SENTENCE_ENDS:-0}" = 1 ]; then
    n=0
    while [ ${#typing} -lt $((type_seconds * 9)) ]; do
        n=$((n + 1))
        typing+="The letter near the window was sent on day $n of the trip. "
    done
else
    while [ ${#typing} -lt $((type_seconds * 9)) ]; do typing+="some words typed here "; done
fi
typing=${typing:0:$((type_seconds * 8))}

printf '%-7s %9s %12s %12s %12s %12s %9s\n' mode bytes agent_idle% editor_idle% agent_type% editor_type% rss_MB
for mode in $modes; do
    for size in $sizes; do
        echo "fill view $size" >&3
        echo "focus view" >&3
        sleep 2
        xdotool key ctrl+End
        pid=""
        if [ "$mode" != none ]; then
            rm -f "$XDG_STATE_HOME/mivra-grammar/MivraGrammar.log"
            if [ "$mode" = poll ]; then export MIVRA_READ=poll; else unset MIVRA_READ; fi
            agent_start "$app" '"typed_check": true, "selection_check": true, "clipboard_monitor": false,'
            pid=$agent_pid
            echo "focus view" >&3
        fi
        # Past the agent's fast reading after the last input.
        sleep 7
        a0=$(cpu_ticks "$pid") e0=$(cpu_ticks "$editor_pid")
        sleep "$idle_seconds"
        a1=$(cpu_ticks "$pid") e1=$(cpu_ticks "$editor_pid")
        rss=0
        [ -n "$pid" ] && rss=$(rss_kb "$pid")
        t0=$(date +%s%N)
        perf_pid=""
        if [ -n "${MIVRA_PERF:-}" ] && [ -n "$pid" ]; then
            mkdir -p "$MIVRA_PERF"
            perf record -q -F 499 --call-graph dwarf -p "$pid" -o "$MIVRA_PERF/$mode-$size.data" \
                >/dev/null 2>&1 &
            perf_pid=$!
            sleep 1
        fi
        a2=$(cpu_ticks "$pid") e2=$(cpu_ticks "$editor_pid")
        xdotool type --delay 125 "$typing"
        a3=$(cpu_ticks "$pid") e3=$(cpu_ticks "$editor_pid")
        if [ -n "$perf_pid" ]; then
            kill -INT "$perf_pid"
            wait "$perf_pid" 2>/dev/null || true
        fi
        typed=$(awk -v a="$t0" -v b="$(date +%s%N)" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')
        printf '%-7s %9s %12s %12s %12s %12s %9s\n' "$mode" "$size" \
            "$(percent $((a1 - a0)) "$idle_seconds")" "$(percent $((e1 - e0)) "$idle_seconds")" \
            "$(percent $((a3 - a2)) "$typed")" "$(percent $((e3 - e2)) "$typed")" \
            "$(awk -v k="$rss" 'BEGIN { printf "%.1f", k / 1024 }')"
        if [ -n "$pid" ]; then
            kill "$pid"
            wait "$pid" 2>/dev/null || true
        fi
    done
done

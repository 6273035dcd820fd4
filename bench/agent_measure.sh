#!/usr/bin/env bash
# Measures the running agent on a private virtual desktop against the
# loopback demo provider (answers at once):
#   - resident memory after start-up, after 10 and after 50 corrections;
#   - time from the last keystroke of a sentence to the bubble being shown;
#   - CPU time used over 60 seconds of idling.
# Usage: bench/agent_measure.sh [BUILD_DIR]   (default build-release; the
# build needs the targets mivra-grammar and mivra_fixture_editor, Release).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build-release}
app=$root/$build/src/mivra-grammar
editor=$root/$build/tests/mivra_fixture_editor
[ -x "$app" ] && [ -x "$editor" ] || {
    echo "build $build first (targets mivra-grammar mivra_fixture_editor)" >&2
    exit 1
}
idle_seconds=${MIVRA_IDLE_SECONDS:-60}

# shellcheck source=../scripts/desktop_env.sh
. scripts/desktop_env.sh
desktop_init
desktop_start
provider_start
editor_start "$editor"
sleep 0.5
agent_start "$app" '"typed_check": true, "selection_check": false, "clipboard_monitor": false, "bubble_show_ms": 60000,'
debounce=$(grep -o '"debounce_ms": *[0-9]*' "$HOME/.mivra-grammar/config.json" | grep -o '[0-9]*$' || echo 300)

rss_kb() { awk '/^VmRSS:/{print $2}' "/proc/$agent_pid/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$agent_pid/stat"; }
shows() { grep -c '^\[bubble\] Show' "$agent_log" 2>/dev/null || true; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }

sleep 2
rss_start=$(rss_kb)
words=(apple river garden window yellow summer planet morning letter button
    pencil bottle forest silver engine market castle doctor island ticket)
latencies=()
starts=()
for i in $(seq 1 50); do
    echo "set entry " >&3
    sleep 0.4
    before=$(shows)
    # Distinct sentences: the agent never sends the same one twice.
    w1=${words[$((i % 20))]} w2=${words[$(((i * 7) % 20))]}
    xdotool type --delay 15 "The ${w1} near the ${w2} is number ${i}"
    t0=$(now_ms)
    starts+=("$t0")
    xdotool key period
    while [ "$(shows)" -le "$before" ]; do
        [ $(($(now_ms) - t0)) -gt 15000 ] && { echo "sentence $i: no bubble" >&2; break; }
        sleep 0.005
    done
    latencies+=($(($(now_ms) - t0)))
    [ "$i" = 10 ] && rss_10=$(rss_kb)
    # The provider's gate spaces exchanges a second apart.
    sleep 1.1
done
rss_50=$(rss_kb)

# Idle: pointer parked, no typing.
xdotool mousemove 5 5
sleep 3
c0=$(cpu_ticks)
sleep "$idle_seconds"
c1=$(cpu_ticks)
hz=$(getconf CLK_TCK)

sorted=$(printf '%s\n' "${latencies[@]}" | sort -n)
count=${#latencies[@]}
median=$(echo "$sorted" | sed -n "$(((count + 1) / 2))p")
p90=$(echo "$sorted" | sed -n "$(((count * 9 + 9) / 10))p")
max=$(echo "$sorted" | tail -1)
echo "resident memory: start ${rss_start} kB, after 10 corrections ${rss_10} kB, after 50 ${rss_50} kB"
echo "last keystroke to bubble (ms, ${count} sentences, debounce ${debounce} ms): median ${median}, p90 ${p90}, max ${max}"
# Split at the provider: it logs when each request arrived.
requests=$(grep -o '"kind": "both".*"time": [0-9.]*' "$work/provider-requests.jsonl" |
    grep -o '[0-9.]*$' | awk '{ printf "%.0f\n", $1 * 1000 }')
if [ "$(echo "$requests" | wc -l)" = "$count" ]; then
    split=$(paste <(printf '%s\n' "${starts[@]}") <(echo "$requests") <(printf '%s\n' "${latencies[@]}"))
    to_request=$(echo "$split" | awk '{ print $2 - $1 }' | sort -n | sed -n "$(((count + 1) / 2))p")
    to_bubble=$(echo "$split" | awk '{ print $3 - ($2 - $1) }' | sort -n | sed -n "$(((count + 1) / 2))p")
    echo "  of which keystroke to request: median ${to_request} ms; request to bubble: median ${to_bubble} ms"
fi
awk -v t=$((c1 - c0)) -v hz="$hz" -v s="$idle_seconds" \
    'BEGIN { printf "idle CPU over %d s: %.2f s (%.3f%% of one core)\n", s, t / hz, 100 * t / hz / s }'

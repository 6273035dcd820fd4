#!/usr/bin/env bash
# Measures the running agent on a private virtual desktop against the
# loopback demo provider (answers at once):
#   - resident (RSS) and proportional (PSS) memory after start-up, after 10
#     and after 50 corrections;
#   - time from the sentence's last keystroke, as the X server delivered it
#     (a raw key event), to the bubble window's MapNotify, the moment it can
#     be seen; both seen by bench/bubble_map_watch.cpp. The agent's own show
#     line is logged before the panel is laid out and mapped, so it is not
#     used;
#   - CPU time used over 60 seconds of idling, counted from the end of the
#     5 s after the last input during which the agent still polls fast.
# The typing rhythm is jittered (per-character delays, and a random pause
# before the last key as long as a fast poll interval) so that keystrokes
# do not stay in step with the agent's polls.
# Usage: bench/agent_measure.sh [BUILD_DIR]   (default build-release; the
# build needs the targets mivra-grammar, mivra_fixture_editor and
# mivra_bubble_map_watch, Release). MIVRA_READ=poll measures the agent
# reading at fixed intervals instead of on reported changes.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build-release}
app=$root/$build/src/mivra-grammar
editor=$root/$build/tests/mivra_fixture_editor
watch=$root/$build/bench/mivra_bubble_map_watch
[ -x "$app" ] && [ -x "$editor" ] && [ -x "$watch" ] || {
    echo "build $build first (targets mivra-grammar mivra_fixture_editor mivra_bubble_map_watch)" >&2
    exit 1
}
idle_seconds=${MIVRA_IDLE_SECONDS:-60}
sentences=${MIVRA_SENTENCES:-50}

# shellcheck source=../scripts/desktop_env.sh
. scripts/desktop_env.sh
desktop_init
desktop_start
provider_start
editor_start "$editor"
maps=$work/bubble-maps
"$watch" >"$maps" 2>"$work/map-watch.err" &
desktop_pids+=($!)
for _ in $(seq 100); do grep -q '^ready' "$maps" 2>/dev/null && break; sleep 0.05; done
grep -q '^ready' "$maps" || die "the map watcher did not start (see $work/map-watch.err)"
sleep 0.5
# A short show time: a bubble still on screen would be updated in place,
# without a new map, so each sentence waits until the last one has gone.
agent_start "$app" '"typed_check": true, "selection_check": false, "clipboard_monitor": false, "bubble_show_ms": 1000,'
debounce=$(grep -o '"debounce_ms": *[0-9]*' "$HOME/.mivra-grammar/config.json" | grep -o '[0-9]*$' || echo 300)
xdotool mousemove 5 5

rss_kb() { awk '/^VmRSS:/{print $2}' "/proc/$agent_pid/status"; }
pss_kb() { awk '/^Pss:/{print $2}' "/proc/$agent_pid/smaps_rollup"; }
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$agent_pid/stat"; }
map_count() { grep -c '^map ' "$maps" || true; }
key_count() { grep -c '^key ' "$maps" || true; }
bubble_mapped() { grep -E '^(map|unmap) ' "$maps" | tail -1 | grep -q '^map '; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }
# A random number of milliseconds in [0, $1).
jitter_ms() { echo $((RANDOM * $1 / 32768)); }
seconds_of() { awk -v ms="$1" 'BEGIN { printf "%.3f", ms / 1000 }'; }

sleep 2
rss_start=$(rss_kb) pss_start=$(pss_kb)
words=(apple river garden window yellow summer planet morning letter button
    pencil bottle forest silver engine market castle doctor island ticket)
latencies=()
starts=()
lags=()
for i in $(seq 1 "$sentences"); do
    # The previous bubble has faded and been unmapped.
    t=$(now_ms)
    while bubble_mapped; do
        [ $(($(now_ms) - t)) -gt 10000 ] && die "sentence $i: the previous bubble stays up"
        sleep 0.05
    done
    echo "set entry " >&3
    sleep 0.4
    # Distinct sentences: the agent never sends the same one twice.
    w1=${words[$((i % 20))]} w2=${words[$(((i * 7) % 20))]}
    for word in The "$w1" near the "$w2" is number; do
        xdotool type --delay $((8 + $(jitter_ms 40))) "$word "
    done
    xdotool type --delay $((8 + $(jitter_ms 40))) "$i"
    sleep "$(seconds_of "$(jitter_ms 300)")"
    before=$(map_count) keys=$(key_count)
    xdotool key period
    # The clock starts when the server delivered the press, as the watcher
    # saw it (xdotool returns some milliseconds later).
    t=$(now_ms)
    while [ "$(key_count)" -le "$keys" ]; do
        [ $(($(now_ms) - t)) -gt 5000 ] && die "sentence $i: the key press was not seen"
        sleep 0.005
    done
    t0=$(grep '^key ' "$maps" | tail -1 | awk '{print $2}')
    starts+=("$t0")
    lags+=($((t - t0)))
    while [ "$(map_count)" -le "$before" ]; do
        [ $(($(now_ms) - t)) -gt 15000 ] && die "sentence $i: no bubble"
        sleep 0.005
    done
    t1=$(grep '^map ' "$maps" | sed -n "$((before + 1))p" | awk '{print $2}')
    latencies+=($((t1 - t0)))
    [ "$i" = 10 ] && { rss_10=$(rss_kb); pss_10=$(pss_kb); }
    # The provider's gate spaces exchanges a second apart.
    sleep 1.1
done
rss_end=$(rss_kb) pss_end=$(pss_kb)

# Idle: pointer parked, no typing; the window opens once the agent's 5 s
# of fast polling after the last input are over and the bubble is gone.
xdotool mousemove 5 5
sleep 6
c0=$(cpu_ticks)
sleep "$idle_seconds"
c1=$(cpu_ticks)
hz=$(getconf CLK_TCK)

sorted=$(printf '%s\n' "${latencies[@]}" | sort -n)
count=${#latencies[@]}
median=$(echo "$sorted" | sed -n "$(((count + 1) / 2))p")
p90=$(echo "$sorted" | sed -n "$(((count * 9 + 9) / 10))p")
min=$(echo "$sorted" | head -1)
max=$(echo "$sorted" | tail -1)
echo "memory (kB) RSS / PSS: start ${rss_start} / ${pss_start}, after 10 corrections ${rss_10:-?} / ${pss_10:-?}, after ${sentences} ${rss_end} / ${pss_end}"
echo "last keystroke to bubble mapped (ms, ${count} sentences, debounce ${debounce} ms): min ${min}, median ${median}, p90 ${p90}, max ${max}"
lag=$(printf '%s\n' "${lags[@]}" | sort -n | sed -n "$(((count + 1) / 2))p")
echo "  (xdotool returned a median ${lag} ms after the server delivered its key press)"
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

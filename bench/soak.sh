#!/usr/bin/env bash
# A long day in a few minutes: N sentences typed into gedit on a private
# virtual desktop against the loopback demo provider (it mends "every days"
# in each one, so every sentence gets a bubble with a correction). Every
# fourth correction is applied with the bubble's Apply button and the line
# is read back from gedit over AT-SPI; a line that does not read back as
# corrected stops the run. Every 100 sentences the agent's resident (RSS)
# and proportional (PSS) memory, threads and open descriptors are printed.
# Usage: bench/soak.sh [BUILD_DIR]   (default build-release; targets
# mivra-grammar and mivra_ax_text). Environment: MIVRA_SENTENCES (1000),
# MIVRA_AGENT (another agent binary, e.g. an older build to compare),
# MIVRA_HEAPTRACK=1 runs the agent under heaptrack and prints its leak
# summary at the end (the full report is kept in the work folder, which is
# then kept too), MIVRA_TYPE_DELAY (ms between keys, 4).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build-release}
app=${MIVRA_AGENT:-$root/$build/src/mivra-grammar}
reader=$root/$build/bench/mivra_ax_text
[ -x "$app" ] && [ -x "$reader" ] || {
    echo "build $build first (targets mivra-grammar mivra_ax_text)" >&2
    exit 1
}
command -v gedit >/dev/null || {
    echo "gedit is not installed" >&2
    exit 1
}
sentences=${MIVRA_SENTENCES:-1000}
delay=${MIVRA_TYPE_DELAY:-4}
heaptrack=${MIVRA_HEAPTRACK:-0}
[ "$heaptrack" = 1 ] && export MIVRA_DEMO_KEEP=1

# shellcheck source=../scripts/desktop_env.sh
. scripts/desktop_env.sh
desktop_init
desktop_start
provider_start

: >"$work/doc.txt"
gedit --standalone "$work/doc.txt" >"$work/gedit.out" 2>&1 &
gedit_pid=$!
desktop_pids+=("$gedit_pid")
win=""
for _ in $(seq 100); do
    win=$(xdotool search --onlyvisible --pid "$gedit_pid" 2>/dev/null | head -1) || true
    [ -n "$win" ] && break
    sleep 0.2
done
[ -n "$win" ] || die "gedit did not show a window (see $work/gedit.out)"
xdotool windowmove "$win" 0 0 windowsize "$win" 1000 700
sleep 1
# Keys go to gedit whatever the pointer does; the pointer waits on gedit's
# right half, where no bubble (at most 360 wide, beside the text at the
# left) comes.
park_pointer() { xdotool mousemove 900 400; }
xdotool windowfocus "$win"
park_pointer
for _ in $(seq 50); do "$reader" gedit >/dev/null 2>&1 && break; sleep 0.2; done

mkdir -p "$HOME/.mivra-grammar"
cat >"$HOME/.mivra-grammar/config.json" <<EOF
{
  "typed_check": true, "selection_check": false, "clipboard_monitor": false,
  "bubble_show_ms": 2000, "debounce_ms": 200,
  "api_key": "demo-key-not-a-secret",
  "base_url": "$provider_url",
  "model": "demo",
  "disclaimer_accepted": true
}
EOF
chmod 600 "$HOME/.mivra-grammar/config.json"
agent_log=$XDG_STATE_HOME/mivra-grammar/MivraGrammar.log
if [ "$heaptrack" = 1 ]; then
    (cd "$work" && exec heaptrack -o "$work/heaptrack.agent" "$app") >"$work/heaptrack.out" 2>&1 &
    launcher=$!
    desktop_pids+=("$launcher")
    agent_pid=""
    for _ in $(seq 100); do
        agent_pid=$(pgrep -P "$launcher" -x mivra-grammar || true)
        [ -n "$agent_pid" ] && break
        sleep 0.1
    done
    [ -n "$agent_pid" ] || die "heaptrack did not start the agent (see $work/heaptrack.out)"
else
    (cd "$work" && exec "$app") &
    agent_pid=$!
    desktop_pids+=("$agent_pid")
fi
for _ in $(seq 300); do grep -q '已启动' "$agent_log" 2>/dev/null && break; sleep 0.1; done
grep -q '已启动' "$agent_log" 2>/dev/null || die "the agent did not start (see $agent_log)"
xdotool windowfocus "$win"
sleep 1

rss_kb() { awk '/^VmRSS:/{print $2}' "/proc/$agent_pid/status"; }
pss_kb() { awk '/^Pss:/{print $2}' "/proc/$agent_pid/smaps_rollup"; }
threads() { awk '/^Threads:/{print $2}' "/proc/$agent_pid/status"; }
fds() { find "/proc/$agent_pid/fd" -mindepth 1 | wc -l; }
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
report() {
    printf '%6s %9s %9s %8s %5s %9s\n' "$1" "$(mb "$(rss_kb)")" "$(mb "$(pss_kb)")" \
        "$(threads)" "$(fds)" "$(($(date +%s) - started))"
}
shows() { grep -c '^\[dbg\] bubble root=' "$agent_log" || true; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }

words=(apple river garden window yellow summer planet morning letter button
    pencil bottle forest silver engine market castle doctor island ticket)
started=$(date +%s)
applied=0
printf '%6s %9s %9s %8s %5s %9s\n' sentences rss_MB pss_MB threads fds seconds
report 0
for i in $(seq 1 "$sentences"); do
    w1=${words[$((i % 20))]} w2=${words[$(((i * 7) % 20))]}
    sentence="The $w1 near the $w2 is number $i every days."
    before=$(shows)
    [ "$i" -gt 1 ] && xdotool key --delay "$delay" Return
    xdotool type --delay "$delay" "$sentence"
    t=$(now_ms)
    until [ "$(shows)" -gt "$before" ] && grep -q "number $i every day\." "$agent_log"; do
        [ $(($(now_ms) - t)) -gt 20000 ] && die "sentence $i: no bubble (see $agent_log)"
        sleep 0.05
    done
    if [ $((i % 4)) = 0 ]; then
        # The Apply button of the upper row, from the bubble's logged frame
        # and text sizes (the layout's bottom-left arithmetic, turned into
        # screen coordinates).
        line=$(grep '^\[dbg\] bubble root=' "$agent_log" | tail -1)
        read -r bx by bh uw uh lh < <(echo "$line" | sed -E \
            's/.*root=\((-?[0-9]+),(-?[0-9]+)\) size=[0-9]+x([0-9]+) upper=([0-9.]+)x([0-9.]+) lower=[0-9.]+x([0-9.]+).*/\1 \2 \3 \4 \5 \6/')
        ax=$(awk -v x="$bx" -v w="$uw" 'BEGIN { printf "%d", x + w + 16 + 27 }')
        ay=$(awk -v y="$by" -v h="$bh" -v u="$uh" -v l="$lh" \
            'BEGIN { printf "%d", y + h - (l + 42 + (u - 24) / 2 + 12) }')
        # The frame is logged before the window is mapped: a click before
        # the map would land in gedit.
        t=$(now_ms)
        until [ -n "$(bubble_window)" ]; do
            [ $(($(now_ms) - t)) -gt 5000 ] && die "sentence $i: the bubble did not map"
            sleep 0.02
        done
        xdotool mousemove "$ax" "$ay" click 1
        want="The $w1 near the $w2 is number $i every day."
        t=$(now_ms)
        until [ "$("$reader" gedit 2>/dev/null | tail -1)" = "$want" ]; do
            [ $(($(now_ms) - t)) -gt 10000 ] &&
                die "sentence $i: the applied line does not read back (got: $("$reader" gedit | tail -1))"
            sleep 0.1
        done
        applied=$((applied + 1))
        park_pointer
        xdotool key End
    fi
    [ $((i % 100)) = 0 ] && report "$i"
done
say "$sentences sentences, $applied applied and read back"
text=$("$reader" gedit)
lines=$(printf '%s\n' "$text" | wc -l)
[ "$lines" = "$sentences" ] || die "gedit holds $lines lines, not $sentences"

if [ "$heaptrack" = 1 ]; then
    kill -TERM "$agent_pid"
    for _ in $(seq 300); do kill -0 "$launcher" 2>/dev/null || break; sleep 0.1; done
    data=""
    for f in "$work"/heaptrack.agent*; do [ -f "$f" ] && data=$f; done
    [ -n "$data" ] || die "heaptrack wrote no data (see $work/heaptrack.out)"
    heaptrack_print --print-leaks 1 "$data" >"$work/heaptrack.txt" 2>&1 || true
    grep -E '^(total memory leaked|leaked|peak heap|calls to allocation)' "$work/heaptrack.txt" || true
    say "heaptrack report: $work/heaptrack.txt"
fi

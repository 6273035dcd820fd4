#!/usr/bin/env bash
# What the agent costs LibreOffice Calc while the user is in the grid, on a
# private virtual desktop: Calc's CPU (soffice.bin, user + system) over a
# stretch without the agent, over the agent's first seconds (start-up and its
# search for the focus) and over a later idle stretch; then a sentence typed
# into a cell, and whether the agent sent it (the demo provider's log).
# A spreadsheet's grid makes its cells' accessible objects on demand: a
# search that enumerates them keeps Calc busy for minutes.
# Usage: bench/calc_idle.sh [BUILD_DIR]   (default build-release; target
# mivra-grammar). Environment: MIVRA_IDLE_SECONDS (20).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build-release}
app=$root/$build/src/mivra-grammar
[ -x "$app" ] || {
    echo "build $build first (target mivra-grammar)" >&2
    exit 1
}
command -v soffice >/dev/null || {
    echo "LibreOffice Calc is not installed (scripts/deps.sh installs it)" >&2
    exit 1
}
seconds=${MIVRA_IDLE_SECONDS:-20}

# shellcheck source=../scripts/desktop_env.sh
. scripts/desktop_env.sh
desktop_init
desktop_start
gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus \
    --method org.freedesktop.DBus.Properties.Set org.a11y.Status IsEnabled '<true>' >/dev/null
provider_start

SAL_USE_VCLPLUGIN=gtk3 soffice --calc --norestore --nologo --nolockcheck \
    "-env:UserInstallation=file://$work/lo" >"$work/calc.log" 2>&1 &
desktop_pids+=($!)
window=""
for _ in $(seq 120); do
    window=$(xdotool search --name 'LibreOffice Calc' 2>/dev/null | head -1 || true)
    [ -n "$window" ] && break
    sleep 0.5
done
[ -n "$window" ] || die "Calc did not show its window (see $work/calc.log)"
calc=""
for _ in $(seq 40); do
    calc=$(pgrep -n -f 'soffice.bin' || true)
    [ -n "$calc" ] && break
    sleep 0.25
done
[ -n "$calc" ] || die "no soffice.bin process"
sleep 5
xdotool windowfocus "$window"
xdotool key ctrl+Home
sleep 2

hz=$(getconf CLK_TCK)
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
stretch() {
    local before after
    before=$(cpu_ticks "$calc")
    sleep "$seconds"
    after=$(cpu_ticks "$calc")
    awk -v t=$((after - before)) -v hz="$hz" -v s="$seconds" 'BEGIN { printf "%.2f", 100 * t / hz / s }'
}

printf '%-34s %s\n' "stretch (${seconds} s each)" "soffice.bin CPU %"
printf '%-34s %s\n' "grid focused, no agent" "$(stretch)"
# agent_start tells the fixture editor (fd 3) to take the focus: nobody here.
exec 3>/dev/null
agent_start "$app" '"typed_check": true, "selection_check": true, "clipboard_monitor": false,'
xdotool windowfocus "$window"
printf '%-34s %s\n' "agent's first seconds" "$(stretch)"
printf '%-34s %s\n' "agent running, grid idle" "$(stretch)"

sentence="She go to school every days."
xdotool key Down
xdotool type --delay 60 "$sentence"
sent=no
for _ in $(seq 100); do
    grep -q "$sentence" "$work/provider-requests.jsonl" 2>/dev/null && { sent=yes; break; }
    sleep 0.1
done
printf '%-34s %s\n' "sentence typed in a cell sent" "$sent"
xdotool key Escape
[ "$sent" = yes ] || die "the sentence typed into a cell was not sent (see $agent_log)"

#!/usr/bin/env bash
# The demo's shell helpers: build folders given either way, and a failed run
# whose log paths still lead somewhere after the exit trap ran.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
failures=0
check() {
    if [ "$2" != "$3" ]; then
        echo "FAIL: $1: got '$2', want '$3'" >&2
        failures=$((failures + 1))
    fi
}

# shellcheck source=../../scripts/desktop_env.sh
. "$root/scripts/desktop_env.sh"
check "relative build folder" "$(repo_path build-release)" "$root/build-release"
check "absolute build folder" "$(repo_path /var/tmp/mivra-build)" "/var/tmp/mivra-build"

# Each run in its own shell, as scripts/demo.sh runs: it prints its work
# folder, then ends the way the case says.
for ending in "die 'no bubble appeared'" "exit 0"; do
    out=$(MIVRA_DEMO_KEEP=0 bash -c ". '$root/scripts/desktop_env.sh'; root='$root'
        desktop_init; echo \"\$work\"; echo log >\"\$work/state/log\"; $ending" 2>/dev/null)
    work=$(printf '%s\n' "$out" | head -1)
    case $ending in
        die*) check "work folder after a failure" "$(cat "$work/state/log" 2>/dev/null)" "log" ;;
        *) check "work folder after success" "$([ -e "$work" ] && echo kept || echo removed)" "removed" ;;
    esac
    [ -n "$work" ] && [ "${work#/tmp/mivra-desktop.}" != "$work" ] && rm -rf "$work"
done

[ "$failures" -eq 0 ] && echo "all passed"
exit "$failures"

#!/usr/bin/env bash
# Apply on KDE Plasma (Wayland): time from the click on Apply to the
# correction read back from Wayland-native gedit over AT-SPI, on a headless
# KWin (the wayland_kde test's session: the paste through the RemoteDesktop
# portal, the text on the Wayland clipboard). Each run starts its own KWin
# and applies two corrections: the first also starts the portal session.
# The click itself (xdotool, with a 100 ms pause before it) is inside the
# figure.
# Usage: bench/kde_apply.sh [BUILD_DIR]   (default build-release; targets
# mivra-grammar and mivra_wayland_kde_tests). Environment: MIVRA_RUNS (3).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-release}
tests=$PWD/$build/tests/mivra_wayland_kde_tests
[ -x "$tests" ] || {
    echo "build $build first (targets mivra-grammar mivra_wayland_kde_tests)" >&2
    exit 1
}
runs=${MIVRA_RUNS:-3}
# A sanitizer build: GLib's own caches are not leaks of ours.
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/desktop/lsan.supp:print_suppressions=0}
cd "$build/tests"
for i in $(seq 1 "$runs"); do
    out=$("$tests" --gtest_filter=KdeWayland.ApplyIsPastedThroughThePortal 2>&1) || {
        echo "run $i failed:" >&2
        echo "$out" | grep -E "Failure|Expected|Which is" >&2 || true
        exit 1
    }
    echo "$out" | grep -E '^Apply of' | sed "s/^/run $i: /"
done

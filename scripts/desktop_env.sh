# Sourced by scripts/demo.sh and bench/agent_measure.sh: a private desktop
# for the agent, started piece by piece and stopped by process id on exit.
#   desktop_init            temporary HOME/XDG folders in $work, cleanup trap
#   desktop_start           Xvfb on a free display, session bus, AT-SPI bus
#   provider_start [args]   the loopback demo provider; sets $provider_url
#   editor_start EDITOR     the fixture editor on fd 3 (commands: echo ... >&3)
#   agent_start APP [cfg]   writes $HOME/.mivra-grammar/config.json, starts
#                           the agent and waits for its start-up banner;
#                           sets $agent_pid and $agent_log
#   repo_path PATH          PATH made absolute against $root
# Callers set $root (the repository) and may set MIVRA_DEMO_KEEP=1. A run
# that fails keeps $work, where its logs are.

say() { printf '%s: %s\n' "${0##*/}" "$*"; }
die() {
    printf '%s: %s\n' "${0##*/}" "$*" >&2
    exit 1
}

desktop_pids=()

# The logs a failure message points at live in $work: after a failure it is
# kept, so that the path printed still leads somewhere.
desktop_cleanup() {
    local status=$? i
    for ((i = ${#desktop_pids[@]} - 1; i >= 0; i--)); do
        kill "${desktop_pids[i]}" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    if [ "${MIVRA_DEMO_KEEP:-0}" = 1 ] || [ "$status" -ne 0 ]; then
        say "kept $work"
    else
        rm -rf "$work"
    fi
}

# An absolute form of a path given relative to the repository ($root).
repo_path() {
    case $1 in
        /*) printf '%s\n' "$1" ;;
        *) printf '%s\n' "$root/$1" ;;
    esac
}

desktop_init() {
    work=$(mktemp -d /tmp/mivra-desktop.XXXXXX)
    mkdir -p "$work/home" "$work/config" "$work/state" "$work/cache" "$work/run"
    chmod 700 "$work/run"
    trap desktop_cleanup EXIT
    export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_STATE_HOME=$work/state
    export XDG_CACHE_HOME=$work/cache XDG_RUNTIME_DIR=$work/run
    unset DBUS_SESSION_BUS_ADDRESS AT_SPI_BUS_ADDRESS WAYLAND_DISPLAY
    python=/usr/bin/python3
    [ -x "$python" ] || python=python3
}

desktop_start() {
    local n=90
    while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
    Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
    desktop_pids+=($!)
    export DISPLAY=:$n
    for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
    xdpyinfo >/dev/null 2>&1 || die "Xvfb did not start (see $work/xvfb.log)"
    eval "$(dbus-launch --sh-syntax)"
    desktop_pids+=("$DBUS_SESSION_BUS_PID")
    /usr/libexec/at-spi-bus-launcher --launch-immediately >"$work/atspi.log" 2>&1 &
    desktop_pids+=($!)
    sleep 0.5
}

provider_start() {
    "$python" "$root/scripts/demo_provider.py" --log "$work/provider-requests.jsonl" "$@" \
        >"$work/provider.out" 2>&1 &
    desktop_pids+=($!)
    for _ in $(seq 100); do grep -q '^listening ' "$work/provider.out" 2>/dev/null && break; sleep 0.1; done
    provider_url=$(awk '/^listening /{print $2}' "$work/provider.out")
    [ -n "$provider_url" ] || die "demo provider did not start (see $work/provider.out)"
}

editor_start() {
    mkfifo "$work/editor.in"
    NO_AT_BRIDGE=0 "$1" <"$work/editor.in" >"$work/editor.out" 2>&1 &
    desktop_pids+=($!)
    exec 3>"$work/editor.in"
    for _ in $(seq 100); do grep -q '^ready' "$work/editor.out" 2>/dev/null && break; sleep 0.1; done
    echo "focus entry" >&3
}

# agent_start APP [extra JSON members, each line ending in a comma]
agent_start() {
    mkdir -p "$HOME/.mivra-grammar"
    cat >"$HOME/.mivra-grammar/config.json" <<EOF
{
  ${2:-}
  "api_key": "demo-key-not-a-secret",
  "base_url": "$provider_url",
  "model": "demo",
  "disclaimer_accepted": true
}
EOF
    chmod 600 "$HOME/.mivra-grammar/config.json"
    (cd "$work" && exec "$1") &
    agent_pid=$!
    desktop_pids+=("$agent_pid")
    agent_log=$XDG_STATE_HOME/mivra-grammar/MivraGrammar.log
    for _ in $(seq 200); do grep -q '已启动' "$agent_log" 2>/dev/null && break; sleep 0.1; done
    grep -q '已启动' "$agent_log" 2>/dev/null || die "the agent did not start (see $agent_log)"
    echo "focus entry" >&3
    sleep 0.5
}

# The id of the visible bubble window, empty when none.
bubble_window() {
    xdotool search --onlyvisible --name '^mivra-grammar bubble$' 2>/dev/null | head -1 || true
}

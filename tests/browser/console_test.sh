#!/usr/bin/env bash
# Usage (as root): console_test.sh BUILD_DIR
#
# Starts the development server on a free port with a state directory of its own and the real agent in a
# private mount namespace, then drives the web console in headless Chromium (console_test.mjs). Every process
# it starts is stopped again, whatever the outcome. Exit status 77 (skipped) when something it needs is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)

skip() {
    echo "skipped: $*"
    exit 77
}
[ "$(id -u)" -eq 0 ] || skip "the agent runs as root"
[ -x /usr/bin/chromium ] || skip "no /usr/bin/chromium (scripts/setup installs it)"
[ -d "$here/node_modules/playwright-core" ] || skip "no playwright-core in $here/node_modules (scripts/setup)"
[ -d "$source_dir/devserver/web/node_modules/@xterm/xterm" ] || skip "the console's npm packages are missing (scripts/setup)"
for program in vok-devserver vokagent; do
    [ -x "$build/$program" ] || { echo "missing $build/$program" >&2; exit 1; }
done

work=$(mktemp -d /tmp/vok-browser-test.XXXXXX)
server_pid=
agent_pid=

stop_process() {
    local pid=$1
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 0
    kill -TERM "$pid" 2>/dev/null || true
    local deadline=$((SECONDS + 60))
    while kill -0 "$pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

cleanup() {
    local status=$?
    trap '' INT TERM
    stop_process "$agent_pid"
    stop_process "$server_pid"
    if [ "$status" -ne 0 ]; then
        for log in server.log agent.log; do
            echo "---- last lines of $log"
            tail -n 40 "$work/$log" 2>/dev/null || true
        done
    fi
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

"$build/vok-devserver" --port 0 --state-dir "$work/state" </dev/null >"$work/server.out" 2>"$work/server.log" &
server_pid=$!

console=
deadline=$((SECONDS + 60))
until [ -n "$console" ] && [ -s "$work/state/org_token" ]; do
    kill -0 "$server_pid" 2>/dev/null || { echo "the server ended at start-up" >&2; exit 1; }
    [ $SECONDS -lt $deadline ] || { echo "the server printed no console address within 60 s" >&2; exit 1; }
    console=$(sed -n 's/^console: //p' "$work/server.out")
    sleep 0.1
done

"$source_dir/scripts/sandboxed-agent" --org-token "$work/state/org_token" -- "$build/vokagent" </dev/null >"$work/agent.log" 2>&1 &
agent_pid=$!

node "$here/console_test.mjs" "$console"

#!/usr/bin/env bash
# Whole-process figures of the agent on its own (no central server):
#  - `probe -h`: wall time, median of 20 runs (hyperfine);
#  - the agent waiting for its signal: peak resident memory (VmHWM).
# Usage: bench/agent/startup.sh [BUILD_DIR]   (default build-bench, else build)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-bench}
[ -x "$build/probe" ] || build=build
probe=$(realpath "$build/probe")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/logging.json" <<'JSON'
{"level":"info","encoding":"json","encoderConfig":{"messageKey":"msg","levelKey":"level"},"outputPaths":["stderr"]}
JSON
# No central server: the registration fails and the agent idles until its signal.
cat >"$work/config.json" <<'JSON'
{"domain":{"apiKey":"k"},"central":{"url":"ws://127.0.0.1:9/","entryPoints":{}}}
JSON

echo "== probe -h (20 runs)"
(cd "$work" && hyperfine -N --runs 20 --warmup 3 -i --export-json "$work/h.json" "$probe -h" >/dev/null)
awk '/"median"/ {gsub(/[",]/,""); printf "median wall: %.3f ms\n", $2*1000; exit}' "$work/h.json"

echo "== waiting agent"
(cd "$work" && exec "$probe" -config-dir "$work" 2>"$work/agent.log") &
pid=$!
sleep 1.5
grep -E 'VmHWM|VmRSS|Threads' /proc/$pid/status
kill -TERM $pid
wait $pid && echo "exit status 0"

#!/usr/bin/env bash
# Reconnection soak: ROUNDS times (default 200) the substitute server is
# stopped while the agent is connected and started again on the same port
# with its state; the agent, reconnecting with maxDelay "1s", must come back
# each time with its stored key. Prints the agent's open descriptors,
# threads and VmRSS after the first and the last round, and fails when they
# grew beyond a small bound (a round that leaves a socket, a reader thread
# or a buffer behind shows here). A round lasts about the first delay,
# 0.5 to 1 s, so 200 rounds take two to four minutes.
# Usage: bench/agent/reconnect-soak.sh [BUILD_DIR] [ROUNDS]   (default build, 200)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
rounds=${2:-200}
probe=$(realpath "$build/probe")
sim=$(realpath "$build/central-sim")

work=$(mktemp -d)
agent_pid=
sim_pid=
cleanup() {
  [ -z "$sim_pid" ] || kill "$sim_pid" 2>/dev/null || true
  [ -z "$agent_pid" ] || kill "$agent_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/logging.json" <<'JSON'
{"level":"info","encoding":"console","encoderConfig":{"messageKey":"msg","levelKey":"level","timeKey":"ts","timeEncoder":"iso8601","levelEncoder":"capital"},"outputPaths":["stderr"],"errorOutputPaths":["stderr"]}
JSON
mkdir -p "$work/bin" "$work/conf"
# The default route through the loopback interface, which every machine has.
cat >"$work/bin/route" <<'SH'
#!/bin/sh
echo 'Kernel IP routing table'
echo 'Destination     Gateway         Genmask         Flags Metric Ref    Use Iface'
echo '0.0.0.0         127.0.0.1       0.0.0.0         UG    0      0        0 lo'
SH
chmod +x "$work/bin/route"

# wait_for FILE TEXT: until FILE holds TEXT, at most 10 s.
wait_for() {
  for _ in $(seq 1000); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.01
  done
  echo "timed out waiting for \"$2\" in $1" >&2
  tail -n 20 "$1" "$work/agent.log" >&2 || true
  return 1
}

# start_sim N: server number N on $address (a free port for the first).
start_sim() {
  "$sim" --listen "$address" --accept-after 0 --state "$work/sim.json" >"$work/sim.$1.log" 2>&1 &
  sim_pid=$!
  wait_for "$work/sim.$1.log" "listening ws://"
}

stop_sim() {
  kill -TERM "$sim_pid"
  wait "$sim_pid" || true
  sim_pid=
}

figures() {
  local fds threads rss
  fds=$(find "/proc/$agent_pid/fd" -mindepth 1 | wc -l)
  [ -z "${SOAK_SHOW_FDS:-}" ] || ls -l "/proc/$agent_pid/fd" >&2
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$agent_pid/status")
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$agent_pid/status")
  echo "$fds $threads $rss"
}

address=127.0.0.1:0
start_sim 1
address=$(sed -n 's|^listening ws://||p' "$work/sim.1.log")
cat >"$work/conf/config.json" <<JSON
{"domain":{"apiKey":"soak-api-key"},"central":{"url":"ws://$address","entryPoints":{},"reconnect":{"enabled":true,"maxDelay":"1s"}}}
JSON

(cd "$work" && PATH="$work/bin:$PATH" exec "$probe" -config-dir conf >/dev/null 2>"$work/agent.log") &
agent_pid=$!

start=$(date +%s.%N)
for round in $(seq 1 "$rounds"); do
  wait_for "$work/sim.$round.log" "metrics connected "
  # Let the round settle: its lines written, nothing left in flight.
  sleep 0.05
  if [ "$round" -eq 1 ]; then
    read -r first_fds first_threads first_rss < <(figures)
  fi
  if [ $((round % 50)) -eq 0 ]; then
    echo "round $round: fds threads VmRSS(kB) = $(figures)"
  fi
  [ "$round" -lt "$rounds" ] || break
  stop_sim
  start_sim $((round + 1))
done
read -r last_fds last_threads last_rss < <(figures)
elapsed=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')

kill -TERM "$agent_pid"
status=0
wait "$agent_pid" || status=$?
agent_pid=

registered=$(cat "$work"/sim.*.log | grep -c '^registered ' || true)
reconnected=$(cat "$work"/sim.*.log | grep -c '^reconnected ' || true)
retries=$(grep -c 'Probe: reconnecting in ' "$work/agent.log" || true)
printf 'rounds %d in %.1f s; registrations %d, reconnections with the stored key %d, retries %d\n' \
  "$rounds" "$elapsed" "$registered" "$reconnected" "$retries"
printf '%-16s %8s %8s %10s\n' "" fds threads "VmRSS kB"
printf '%-16s %8s %8s %10s\n' "after round 1" "$first_fds" "$first_threads" "$first_rss"
printf '%-16s %8s %8s %10s\n' "after round $rounds" "$last_fds" "$last_threads" "$last_rss"
echo "agent exit status $status"

ok=1
[ "$status" -eq 0 ] || ok=0
[ "$registered" -eq 1 ] || { echo "registered more than once" >&2; ok=0; }
[ "$reconnected" -eq $((rounds - 1)) ] || { echo "a round did not reconnect with the stored key" >&2; ok=0; }
[ "$last_fds" -le $((first_fds + 2)) ] || { echo "descriptors grew" >&2; ok=0; }
[ "$last_threads" -le "$first_threads" ] || { echo "threads grew" >&2; ok=0; }
[ "$last_rss" -le $((first_rss + 1024)) ] || { echo "VmRSS grew by more than 1 MiB" >&2; ok=0; }
[ "$ok" -eq 1 ] && echo "within bounds"
[ "$ok" -eq 1 ]

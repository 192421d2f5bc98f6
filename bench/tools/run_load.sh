#!/usr/bin/env bash
# Runs ws_load against ws_echo_server over loopback: resident memory per idle
# connection, then echo rate and latency at 1, 100 and 1,000 connections for
# 16 B, 1 KiB and 64 KiB messages, with the server's CPU time per run. Prints
# the result lines of ws_load.
#
#   bash bench/tools/run_load.sh [build-dir]
#
# Settings (environment): DURATION seconds per run (5), MODE server notify mode
# nosync|async|sync (nosync), THREADS load-tool threads (4), POOL pooled server
# threads (0: one thread per connection), CONNECTIONS and SIZES to change the
# matrix, IDLE connections for the memory figure (1000), WARM messages each
# idle connection echoes before its memory is read (0), DEFLATE=1 to have
# both sides agree to permessage-deflate, SERVER_ARGS for more server options.
set -euo pipefail

BUILD=${1:-build}
DURATION=${DURATION:-5}
MODE=${MODE:-nosync}
THREADS=${THREADS:-4}
POOL=${POOL:-0}
CONNECTIONS=${CONNECTIONS:-"1 100 1000"}
SIZES=${SIZES:-"16 1024 65536"}
IDLE=${IDLE:-1000}
WARM=${WARM:-0}
DEFLATE=${DEFLATE:-0}
SERVER_ARGS=${SERVER_ARGS:-}
deflate=()
if [[ $DEFLATE == 1 ]]; then deflate=(--deflate); fi

LOAD=$BUILD/bench/ws_load
SERVER=$BUILD/bench/ws_echo_server
for exe in "$LOAD" "$SERVER"; do
  [[ -x $exe ]] || { echo "run_load: $exe missing; build the targets ws_load and ws_echo_server" >&2; exit 2; }
done

# Each connection is a descriptor on both sides (and a thread on the server).
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if (( $(ulimit -n) < 4096 )); then
  echo "run_load: the descriptor limit $(ulimit -n) is too low for 1,000 connections" >&2
  exit 2
fi

tmp=$(mktemp -d)
server_pid=
stop_server() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
  fi
}
trap 'stop_server; rm -rf "$tmp"' EXIT

# Starts a fresh server and sets port from its "listening on" line.
start_server() {
  : >"$tmp/server.out"  # not left to the redirection below: the last server's port must not be read
  # shellcheck disable=SC2086
  "$SERVER" --address 127.0.0.1 --port 0 --mode "$MODE" --pool "$POOL" "${deflate[@]}" $SERVER_ARGS \
    >"$tmp/server.out" 2>"$tmp/server.err" &
  server_pid=$!
  for _ in $(seq 100); do
    if grep -q 'listening on' "$tmp/server.out"; then
      port=$(sed -n 's/.*listening on [^ ]*:\([0-9]*\) .*/\1/p' "$tmp/server.out")
      return 0
    fi
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "run_load: the server did not start:" >&2
  cat "$tmp/server.err" >&2
  exit 1
}

echo "# $(nproc) CPUs, $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1), Linux $(uname -r), mode $MODE, pool $POOL, deflate $DEFLATE $SERVER_ARGS"

start_server
warm=()
if (( WARM > 0 )); then warm=(--warm "$WARM" --size 1024); fi
"$LOAD" --port "$port" --connections "$IDLE" --idle --hold 1 --rss-pid "$server_pid" --threads "$THREADS" \
  "${deflate[@]}" "${warm[@]}"
stop_server

start_server
status=0
for c in $CONNECTIONS; do
  for s in $SIZES; do
    "$LOAD" --port "$port" --connections "$c" --size "$s" --duration "$DURATION" --threads "$THREADS" \
      --cpu-pid "$server_pid" "${deflate[@]}" || status=1
  done
done
exit $status

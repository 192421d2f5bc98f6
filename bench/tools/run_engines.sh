#!/usr/bin/env bash
# Our echo server on both engines side by side with the Boost.Beast and
# libwebsockets echo servers (bench/peers/), in one run, each server pinned to
# one core and ws_load on others:
#   - echoes per server CPU-second, p50 and p99 at 100 and 1,000 connections
#     for 16 B, 1 KiB and 64 KiB messages;
#   - WebSocket handshakes per second (and per server CPU-second) with 16
#     connectors, then again while IDLE connections are held;
#   - resident memory per idle connection with IDLE held, and the server's CPU
#     while they idle;
#   - the completion-port engine on 4 cores (4 work-op threads) at 1,000
#     connections, against its one-core figure.
# Ends with a table: each cell's figure and its ratio to the better of the two
# peers.
#
#   bash bench/tools/run_engines.sh [build-dir]
#
# Settings (environment): DURATION seconds per cell (5), CONNECTIONS ("100
# 1000"), SIZES ("16 1024 65536"; either set empty: no echo cells), IDLE
# (10000), SERVERS ("default iocp beast lws"), SERVER_CPU (1), SERVER_CPUS4
# (1-4), LOAD_CPUS (5-7), LOAD_THREADS (3).
# BEFORE=path/to/ws_echo_server adds "before", that build on the completion-port
# engine, to the servers (an earlier commit, side by side in the same run).
set -euo pipefail

BUILD=${1:-build}
DURATION=${DURATION:-5}
CONNECTIONS=${CONNECTIONS-"100 1000"}
SIZES=${SIZES-"16 1024 65536"}
IDLE=${IDLE:-10000}
SERVERS=${SERVERS:-"default iocp beast lws"}
BEFORE=${BEFORE:-}
[[ -z $BEFORE || " $SERVERS " == *" before "* ]] || SERVERS="before $SERVERS"
SERVER_CPU=${SERVER_CPU:-1}
SERVER_CPUS4=${SERVER_CPUS4:-1-4}
LOAD_CPUS=${LOAD_CPUS:-5-7}
LOAD_THREADS=${LOAD_THREADS:-3}

LOAD=$BUILD/bench/ws_load
[[ -x $LOAD ]] || { echo "run_engines: $LOAD missing; build ws_load" >&2; exit 2; }
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if (( $(ulimit -n) < IDLE + 1000 )); then
  echo "run_engines: the descriptor limit $(ulimit -n) is too low for $IDLE connections" >&2
  exit 2
fi

tmp=$(mktemp -d)
server_pid=
idle_pid=
stop() {
  for v in idle_pid server_pid; do
    local p=${!v}
    if [[ -n $p ]]; then
      kill "$p" 2>/dev/null || true
      wait "$p" 2>/dev/null || true
      printf -v "$v" '%s' ''
    fi
  done
}
trap 'stop; rm -rf "$tmp"' EXIT

command_of() {  # server name, cores -> the command line
  case $1 in
    default) echo "$BUILD/bench/ws_echo_server --address 127.0.0.1 --port 0" ;;
    iocp) echo "$BUILD/bench/ws_echo_server --address 127.0.0.1 --port 0 --engine iocp --threads ${2:-1}" ;;
    before) echo "$BEFORE --address 127.0.0.1 --port 0 --engine iocp --threads ${2:-1}" ;;
    beast) echo "$BUILD/bench/beast_echo_server --address 127.0.0.1 --port 0" ;;
    lws) echo "$BUILD/bench/lws_echo_server --address 127.0.0.1 --port 0" ;;
  esac
}

start() {  # server name, cpu list, cores
  local cmd
  cmd=$(command_of "$1" "${3:-1}")
  [[ -x ${cmd%% *} ]] || return 1
  # shellcheck disable=SC2086
  taskset -c "$2" $cmd >"$tmp/server.out" 2>"$tmp/server.err" &
  server_pid=$!
  for _ in $(seq 100); do
    if grep -q 'listening on' "$tmp/server.out"; then
      port=$(sed -n 's/.*listening on [^ ]*:\([0-9]*\) .*/\1/p' "$tmp/server.out")
      return 0
    fi
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "run_engines: $1 did not start: $(cat "$tmp/server.err")" >&2
  exit 1
}

cpu_seconds() {  # pid -> user+system seconds
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); print ($12 + $13) / hz }' "/proc/$1/stat"
}

load() {  # label, ws_load arguments...; keeps the result line under the label
  local label=$1
  shift
  local line
  line=$(taskset -c "$LOAD_CPUS" "$LOAD" --port "$port" --threads "$LOAD_THREADS" --cpu-pid "$server_pid" "$@" 2>"$tmp/load.err" |
         grep '^ws_load: connections=' || true)
  [[ -n $line ]] || line="ws_load: failed: $(head -c 300 "$tmp/load.err")"
  echo "$label $line" | tee -a "$tmp/results"
}

echo "# $(nproc) CPUs, $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1), Linux $(uname -r)"
echo "# servers on CPU $SERVER_CPU (4-core run on $SERVER_CPUS4), ws_load on $LOAD_CPUS with $LOAD_THREADS threads, $DURATION s per cell"
: >"$tmp/results"
for s in $SERVERS; do
  start "$s" "$SERVER_CPU" || { echo "# $s: not built, skipped"; continue; }
  for c in $CONNECTIONS; do
    for z in $SIZES; do load "$s echo c=$c s=$z" --connections "$c" --size "$z" --duration "$DURATION"; done
  done
  load "$s handshakes held=0" --connections 16 --churn --duration "$DURATION"
  stop

  # A fresh server: IDLE connections held, their memory and CPU, and handshakes meanwhile.
  start "$s" "$SERVER_CPU"
  taskset -c "$LOAD_CPUS" "$LOAD" --port "$port" --threads "$LOAD_THREADS" --connections "$IDLE" --idle \
    --hold 600 --rss-pid "$server_pid" --pending 256 >"$tmp/idle.out" 2>&1 &
  idle_pid=$!
  for _ in $(seq 600); do
    grep -q 'per connection\|dropped\|failed' "$tmp/idle.out" && break
    sleep 0.1
  done
  rss=$(sed -n 's/.*: \([0-9.]*\) KiB per connection/\1/p' "$tmp/idle.out")
  open=$(sed -n 's/^ws_load: open \([0-9]*\) of.*/\1/p' "$tmp/idle.out")
  c0=$(cpu_seconds "$server_pid")
  sleep 3
  c1=$(cpu_seconds "$server_pid")
  echo "$s idle held=${open:-0} rss_per_conn_kib=${rss:-?} idle_cpu_pct=$(awk -v a="$c0" -v b="$c1" 'BEGIN { printf "%.1f", (b - a) / 3 * 100 }')" |
    tee -a "$tmp/results"
  load "$s handshakes held=$IDLE" --connections 16 --churn --duration "$DURATION"
  stop
done

# The completion-port engine on 4 cores.
if [[ " $SERVERS " == *" iocp "* ]]; then
  start iocp "$SERVER_CPUS4" 4
  for z in $SIZES; do load "iocp4 echo c=1000 s=$z" --connections 1000 --size "$z" --duration "$DURATION"; done
  stop
fi

echo
echo "# per server CPU-second (ratio to the better of beast and lws), p50/p99 ms"
awk '
  function field(line, name,   m) { if (match(line, name "=[0-9.]+")) return substr(line, RSTART + length(name) + 1, RLENGTH - length(name) - 1); return "" }
  / echo c=/ { key = $2 " " $3 " " $4; v[$1, key] = field($0, "per_server_cpu_s"); p[$1, key] = field($0, "p50") "/" field($0, "p99");
               e[$1, key] = field($0, "errors"); keys[key] = 1; srv[$1] = 1 }
  / handshakes held=/ { key = $2 " " $3; v[$1, key] = field($0, "rate") "/s " field($0, "per_server_cpu_s"); keys[key] = 1; srv[$1] = 1 }
  / idle held=/ { key = "idle"; v[$1, key] = field($0, "rss_per_conn_kib") "KiB " field($0, "idle_cpu_pct") "%cpu"; keys[key] = 1; srv[$1] = 1 }
  END {
    n = split("before default iocp iocp4 beast lws", order, " ")
    printf "%-26s", "cell"; for (i = 1; i <= n; i++) if (order[i] in srv) printf " %-30s", order[i]; printf "\n"
    for (k in keys) {
      printf "%-26s", k
      best = 0
      if (k ~ /echo/) { b = v["beast", k] + 0; l = v["lws", k] + 0; best = b > l ? b : l }
      for (i = 1; i <= n; i++) {
        s = order[i]; if (!(s in srv)) continue
        cell = v[s, k]
        if (k ~ /echo/ && cell != "") {
          cell = cell (best > 0 ? sprintf(" (%.2f)", cell / best) : "") " " p[s, k]
          if (e[s, k] != "" && e[s, k] != "0") cell = cell " ERR"
        }
        printf " %-30s", cell
      }
      printf "\n"
    }
  }' "$tmp/results" | sort

#!/usr/bin/env bash
# h2load against ws_echo_server --http2 --html and against nghttpd serving the
# same small file, side by side in one run, cleartext (prior knowledge) and
# TLS (ALPN "h2"). Prints one line per server and transport: requests per
# second, the server's CPU seconds (utime+stime of the whole process, from
# /proc) and requests per server CPU-second, and h2load's result line.
#
#   bash bench/tools/run_h2load.sh [build-dir]
#
# Settings (environment): REQUESTS (200000), CLIENTS (100), STREAMS per client
# (10), THREADS of h2load (2), WORKERS of nghttpd (1), FILE served (/jxoWebSockets.js),
# ENGINES of ours to measure ("default iocp": thread per connection, and the
# completion-port engine with WORKOPS work-op threads, 1 like nghttpd -n 1),
# BEFORE: another ws_echo_server build (e.g. of an earlier commit) measured
# in the same run on each engine, as "before".
set -euo pipefail

BUILD=${1:-build}
REQUESTS=${REQUESTS:-200000}
CLIENTS=${CLIENTS:-100}
STREAMS=${STREAMS:-10}
THREADS=${THREADS:-2}
WORKERS=${WORKERS:-1}
FILE=${FILE:-/jxoWebSockets.js}
ENGINES=${ENGINES:-"default iocp"}
WORKOPS=${WORKOPS:-1}

SERVER=$BUILD/bench/ws_echo_server
[[ -x $SERVER ]] || { echo "run_h2load: $SERVER missing; build the target ws_echo_server" >&2; exit 2; }
for exe in h2load nghttpd curl openssl; do
  command -v "$exe" >/dev/null || { echo "run_h2load: $exe missing (nghttp2-client, nghttp2-server, curl, openssl)" >&2; exit 2; }
done
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

tmp=$(mktemp -d "${TMPDIR:-/tmp}/run_h2load.XXXXXX")
pid=
stop() {
  if [[ -n $pid ]]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=
  fi
}
trap 'stop; rm -rf "$tmp"' EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$tmp/key.pem" \
  -out "$tmp/cert.pem" -days 1 -subj /CN=localhost 2>/dev/null

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# Starts ws_echo_server on engine $2 (or the binary $3); sets pid and port.
start_ours() {
  local tls=() engine=()
  [[ $1 == tls ]] && tls=(--tls --cert "$tmp/cert.pem" --key "$tmp/key.pem")
  [[ ${2:-default} == iocp ]] && engine=(--engine iocp --threads "$WORKOPS")
  # Emptied here, not by the redirection below, which the new process does
  # only after it starts: the port must not be read from the last server.
  : >"$tmp/ours.out"
  "${3:-$SERVER}" --address 127.0.0.1 --port 0 --html --http2 "${tls[@]}" "${engine[@]}" >"$tmp/ours.out" 2>"$tmp/ours.err" &
  pid=$!
  for _ in $(seq 100); do
    port=$(sed -n 's/.*listening on [^ ]*:\([0-9]*\) .*/\1/p' "$tmp/ours.out")
    [[ -n $port ]] && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "run_h2load: ws_echo_server did not start:" >&2
  cat "$tmp/ours.err" >&2
  exit 1
}

# Starts nghttpd on the file fetched from our server; sets pid and port.
start_nghttpd() {
  port=$(free_port)
  local args=(-n "$WORKERS" -a 127.0.0.1 -d "$tmp/htdocs" "$port")
  if [[ $1 == tls ]]; then args+=("$tmp/key.pem" "$tmp/cert.pem"); else args=(--no-tls "${args[@]}"); fi
  nghttpd "${args[@]}" >"$tmp/nghttpd.out" 2>&1 &
  pid=$!
  for _ in $(seq 100); do
    local h2=(--http2-prior-knowledge)
    [[ $1 == tls ]] && h2=(--http2 -k)
    curl -s -o /dev/null --max-time 2 "${h2[@]}" "$(url "$1")" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "run_h2load: nghttpd did not start:" >&2
  cat "$tmp/nghttpd.out" >&2
  exit 1
}

url() { if [[ $1 == tls ]]; then echo "https://127.0.0.1:$port$FILE"; else echo "http://127.0.0.1:$port$FILE"; fi; }

status=0
measure() {
  local name=$1 transport=$2 before after out
  before=$(cpu_ticks "$pid")
  out=$(h2load -n "$REQUESTS" -c "$CLIENTS" -m "$STREAMS" -t "$THREADS" "$(url "$transport")" 2>&1) || status=1
  after=$(cpu_ticks "$pid")
  local secs rps reqline
  rps=$(sed -n 's/^finished in [0-9.]*m\{0,1\}s, \([0-9.]*\) req\/s.*/\1/p' <<<"$out")
  reqline=$(grep '^requests:' <<<"$out" || echo "requests: (no result)")
  if ! grep -q ' 0 failed, 0 errored, 0 timeout' <<<"$reqline"; then
    status=1
    echo "run_h2load: $name $transport did not complete; h2load said:" >&2
    tail -n 20 <<<"$out" >&2
  fi
  secs=$(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", t / hz }')
  awk -v n="$name" -v tr="$transport" -v rps="$rps" -v s="$secs" -v r="$REQUESTS" -v line="$reqline" \
    'BEGIN { printf "%-18s %-9s %10.0f req/s  %6.2f server CPU-s  %9.0f req/CPU-s  %s\n", n, tr, rps, s, (s > 0 ? r / s : 0), line }'
}

echo "# $(nproc) CPUs, $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1), Linux $(uname -r), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "# h2load -n $REQUESTS -c $CLIENTS -m $STREAMS -t $THREADS, file $FILE; nghttpd -n $WORKERS; iocp --threads $WORKOPS"

# nghttpd serves the very octets our server sends.
mkdir -p "$tmp/htdocs"
start_ours plain
curl -sS --http2-prior-knowledge -o "$tmp/htdocs$FILE" "$(url plain)"
stop

for transport in plain tls; do
  for engine in $ENGINES; do
    if [[ -n ${BEFORE:-} ]]; then
      start_ours "$transport" "$engine" "$BEFORE"
      measure "before/$engine" "$transport"
      stop
    fi
    start_ours "$transport" "$engine"
    measure "ours/$engine" "$transport"
    stop
  done
  start_nghttpd "$transport"
  measure nghttpd "$transport"
  stop
done
exit $status

#!/usr/bin/env bash
# What an error answer costs, against a directory page: REQUESTS (10,000)
# requests for a picture that does not exist (/nothere.jpg?size=20000,
# answered by the error page), then as many for a directory page
# (/photos/), each kind on a fresh server of the whole front end with debug
# lines off, sent by curl over loopback with keep-alive on CONNECTIONS
# connections at once. Prints for each kind the time the requests took, the server's
# resident memory before and after them, and the bytes written to its
# program log. An error answer should cost about what a directory page
# costs.
#
# Needs curl 7.66 or later (parallel transfers).
# Settings (environment): SERVER_CORES (default 0), CLIENT_CORES (default
# 1), CONNECTIONS (16), REQUESTS (10000), BUILD_DIR (build-bench, configured
# in Release).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/bench_common.sh
source bench/bench_common.sh

server_cores=${SERVER_CORES:-0}
client_cores=${CLIENT_CORES:-1}
connections=${CONNECTIONS:-16}
requests=${REQUESTS:-10000}
build=${BUILD_DIR:-build-bench}
wait_tries=300

for tool in taskset curl; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

bench_release_build "$build" catalog_site_bench_server
bench_work_dir

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# measure NAME PATH: a fresh server, one directory page to start its lazy
# parts, then the timed requests.
measure() {
  local name=$1 path=$2 port pid site rss_before rss_after status
  local log_before log_after started ended answers
  port=$(free_port)
  site="$work/site-$name"
  mkdir -p "$site"
  taskset -c "$server_cores" "$build/bin/catalog_site_bench_server" \
    "$port" "$connections" "$site" >"$site.log" &
  pid=$!
  pids+=("$pid")
  wait_port "$port"
  curl -s -o /dev/null "http://127.0.0.1:$port/photos/"
  for _ in $(seq "$requests"); do
    printf 'url = "http://127.0.0.1:%s%s"\noutput = "/dev/null"\n' \
      "$port" "$path"
  done >"$site.curl"
  rss_before=$(rss_kb "$pid")
  log_before=$(stat -c %s "$site.log")
  started=$(date +%s%N)
  taskset -c "$client_cores" curl -s -Z --parallel-max "$connections" \
    -K "$site.curl" -w '%{http_code}\n' >"$site.status" 2>/dev/null
  ended=$(date +%s%N)
  answers=$(wc -l <"$site.status")
  status=$(sort "$site.status" | uniq -c | sort -rn | awk '{print $2; exit}')
  rss_after=$(rss_kb "$pid")
  log_after=$(stat -c %s "$site.log")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  awk -v name="$name ($status)" -v answers="$answers" \
    -v seconds="$(((ended - started) / 1000000))e-3" -v before="$rss_before" \
    -v after="$rss_after" -v log_bytes=$((log_after - log_before)) 'BEGIN {
      printf "%-20s %6d answers in %6.2f s (%6.0f/s), RSS %6.1f MB -> %6.1f MB, program log +%.0f bytes\n",
        name, answers, seconds, answers / seconds, before / 1024, after / 1024,
        log_bytes
    }'
}

echo "server cores: $server_cores, client cores: $client_cores," \
  "connections: $connections, requests: $requests"
measure not-found /nothere.jpg?size=20000
measure directory-page /photos/

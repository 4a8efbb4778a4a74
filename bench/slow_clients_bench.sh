#!/usr/bin/env bash
# Cheap requests beside expensive or stalled clients, through the whole
# front end (catalog_site_bench_server, "child_processes" 3) over a tree
# with one 24-megapixel JPEG:
#  1. a directory page's time beside 40 thumbnail builds of different
#     uncached budgets asked at once (target: under 1 s);
#  2. the server's resident memory and a directory page's time while 20
#     clients with a 4 KB receive buffer ask for the full-size picture and
#     never read, then while 20 pipeline 3,000 such requests each;
#  3. the bytes that come of a picture of 6.8 MB (the full-size one twice
#     over) read at 128 KB/s;
#  4. the processor time a server started with `ulimit -n 40` uses in 2 s
#     while 80 connections are held open; and with `ulimit -n 20`, where the
#     connection cap (8 under a small limit) no longer leaves room, so that
#     accepting runs out of descriptors and pauses;
#  5. how newcomers are answered by a server started with `ulimit -n 64`
#     (a cap of 8) while ten clients a second pipeline and never read.
#
# Settings (environment): SERVER_CORES (default 0-3), WAVES (3), BUILD_DIR
# (build-bench, configured in Release), SERVER (a catalog_site_bench_server
# to run instead of the one built there, e.g. of another commit).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/bench_common.sh
source bench/bench_common.sh

server_cores=${SERVER_CORES:-0-3}
waves=${WAVES:-3}
build=${BUILD_DIR:-build-bench}
connections=3
wait_tries=600

for tool in taskset; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

if [ -z "${SERVER:-}" ]; then
  bench_release_build "$build" catalog_site_bench_server
fi
server_program=${SERVER:-$build/bin/catalog_site_bench_server}
bench_work_dir
clients=bench/slow_clients_bench.py

port=$(free_port)
mkdir -p "$work/site"
start_pinned "$port" "$server_program" "$port" \
  "$connections" "$work/site" 6000x4000
server=${pids[-1]}
echo "picture: $(stat -c %s "$work/site/pictures/photos/IMG_0001.jpg") bytes," \
  "server cores: $server_cores, connections: $connections"
/usr/bin/python3 "$clients" builds "$port" "$waves"
/usr/bin/python3 "$clients" hold "$port" "$server"
picture=$work/site/pictures/photos/IMG_0001.jpg
mkdir -p "$work/site/pictures/large"
cat "$picture" "$picture" >"$work/site/pictures/large/IMG_0002.jpg"
/usr/bin/python3 "$clients" slow "$port" $((128 * 1024)) /large/IMG_0002.jpg
kill "$server"
wait "$server" 2>/dev/null || true

mkdir -p "$work/small"
for limit in 40 20 64; do
  port=$(free_port)
  # The limit applies to the server alone, set before it starts.
  (
    ulimit -n "$limit"
    exec taskset -c "$server_cores" "$server_program" \
      "$port" "$connections" "$work/small" >/dev/null
  ) &
  pids+=($!)
  wait_port "$port"
  if [ "$limit" = 64 ]; then
    /usr/bin/python3 "$clients" cap "$port"
  else
    /usr/bin/python3 "$clients" descriptors "$port" "${pids[-1]}" "$limit"
  fi
  kill "${pids[-1]}"
  wait "${pids[-1]}" 2>/dev/null || true
done

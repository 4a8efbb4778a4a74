#!/usr/bin/env bash
# The catalogue handlers' figures:
#  1. requests per second of a cached thumbnail (budget 20000 of a
#     3000 x 2000 picture) answered by the whole front end, against nginx
#     serving the same thumbnail bytes as a static file. Both run pinned to
#     the same cores; wrk drives them over loopback with keep-alive from
#     other cores, sending the session cookie as a browser would. Prints
#     both figures and their ratio (target: at least 0.5);
#  2. the time to render a directory page of 1000 pictures (page_bench).
#
# Installs wrk and nginx-light with apt-get when they are missing.
# Settings (environment): SERVER_CORES (default 0), WRK_CORES (default 1),
# CONNECTIONS (64), DURATION (5s), RUNS (5), BUILD_DIR (build-bench,
# configured in Release).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/bench_common.sh
source bench/bench_common.sh

server_cores=${SERVER_CORES:-0}
wrk_cores=${WRK_CORES:-1}
connections=${CONNECTIONS:-64}
duration=${DURATION:-5s}
runs=${RUNS:-5}
build=${BUILD_DIR:-build-bench}
wait_tries=300

export PATH=$PATH:/usr/sbin
if ! command -v wrk >/dev/null || ! command -v nginx >/dev/null; then
  apt-get install -y wrk nginx-light >/dev/null
fi
for tool in wrk nginx taskset curl; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

bench_release_build "$build" catalog_site_bench_server page_bench
bench_work_dir

# URL, duration, extra wrk arguments.
requests_per_second() {
  local url=$1 time=$2
  shift 2
  wrk_requests_per_second "$wrk_cores" "$connections" "$time" "$@" "$url"
}

site_port=$(free_port)
mkdir -p "$work/site"
start_pinned "$site_port" "$build/bin/catalog_site_bench_server" \
  "$site_port" "$connections" "$work/site"

# The first request builds and stores the thumbnail, as the prefetch walk
# would; it also opens the session whose cookie wrk then sends.
thumbnail="http://127.0.0.1:$site_port/photos/IMG_0001.jpg?size=20000"
mkdir -p "$work/www"
curl -sf -c "$work/cookies" -o "$work/www/thumb.jpg" "$thumbnail"
cookie=$(awk '$6 == "AWS" {print $7}' "$work/cookies")
bytes=$(stat -c %s "$work/www/thumb.jpg")

nginx_port=$(free_port)
start_nginx "$nginx_port" 'types { image/jpeg jpg; }'

static="http://127.0.0.1:$nginx_port/thumb.jpg"
measure_peer() { requests_per_second "$static" "$1"; }
measure_own() {
  requests_per_second "$thumbnail" "$1" -H "Cookie: AWS=$cookie"
}

warm_up
echo "server cores: $server_cores, wrk cores: $wrk_cores," \
  "connections: $connections, duration: $duration, thumbnail: $bytes bytes"
alternate_runs "$runs" "$duration" "cached thumbnail" "nginx static file: " \
  "cached thumbnail:  "
echo
"$build/bin/page_bench" --benchmark_min_time=1

#!/usr/bin/env bash
# Requests per second of a 10 KB answer: the web library's server answering
# from memory against nginx serving the same bytes as a static file. Both
# run pinned to the same cores, wrk drives them over loopback with
# keep-alive from other cores. The two are measured in turn, RUNS times, so
# that both see the same load of the machine; prints each pair, the medians
# and the median of the ratios.
#
# Needs wrk and nginx (as root: apt-get install wrk nginx-light).
# Settings (environment): SERVER_CORES (default 0), WRK_CORES (default 1),
# CONNECTIONS (16), DURATION (5s), RUNS (5), SESSIONS (0 or 1, default 0),
# BUILD_DIR (build-bench, configured in Release).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/bench_common.sh
source bench/bench_common.sh

server_cores=${SERVER_CORES:-0}
wrk_cores=${WRK_CORES:-1}
connections=${CONNECTIONS:-16}
duration=${DURATION:-5s}
runs=${RUNS:-5}
sessions=${SESSIONS:-0}
build=${BUILD_DIR:-build-bench}

export PATH=$PATH:/usr/sbin
for tool in wrk nginx taskset; do
  command -v "$tool" >/dev/null || {
    echo "missing $tool (apt-get install wrk nginx-light)" >&2
    exit 1
  }
done

bench_release_build "$build" web_bench_server
bench_work_dir

# Port, duration.
requests_per_second() {
  wrk_requests_per_second "$wrk_cores" "$connections" "$2" \
    "http://127.0.0.1:$1/index.html"
}

# The same 10 KB for both.
mkdir -p "$work/www"
head -c 10240 /dev/zero | tr '\0' 'x' >"$work/www/index.html"

nginx_port=$(free_port)
start_nginx "$nginx_port" 'default_type text/html;'

web_port=$(free_port)
start_pinned "$web_port" "$build/bin/web_bench_server" "$web_port" \
  "$connections" "$sessions"

measure_peer() { requests_per_second "$nginx_port" "$1"; }
measure_own() { requests_per_second "$web_port" "$1"; }

# A short warm-up of each, then the measured runs.
warm_up
echo "server cores: $server_cores, wrk cores: $wrk_cores," \
  "connections: $connections, duration: $duration, sessions: $sessions"
alternate_runs "$runs" "$duration" "web library" "nginx static file:" \
  "web library:      "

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

server_cores=${SERVER_CORES:-0}
wrk_cores=${WRK_CORES:-1}
connections=${CONNECTIONS:-64}
duration=${DURATION:-5s}
runs=${RUNS:-5}
build=${BUILD_DIR:-build-bench}

export PATH=$PATH:/usr/sbin
if ! command -v wrk >/dev/null || ! command -v nginx >/dev/null; then
  apt-get install -y wrk nginx-light >/dev/null
fi
for tool in wrk nginx taskset curl; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

# g++ 12 gives false -Wrestrict errors on std::string code at -O2 and above
# (GCC bug 105329); a benchmark build need not stop for them.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DPELMOR_BENCH=ON \
  -DPELMOR_TESTS=OFF -DCMAKE_CXX_FLAGS=-Wno-error=restrict >/dev/null
cmake --build "$build" -j2 --target catalog_site_bench_server page_bench \
  >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() {
  for _ in $(seq 300); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

# URL, duration, extra wrk arguments.
requests_per_second() {
  local url=$1 time=$2
  shift 2
  taskset -c "$wrk_cores" wrk -t1 -c"$connections" -d"$time" "$@" "$url" |
    awk '/Requests\/sec/ {print $2}'
}

site_port=$(free_port)
mkdir -p "$work/site"
taskset -c "$server_cores" "$build/bin/catalog_site_bench_server" \
  "$site_port" "$connections" "$work/site" >/dev/null &
pids+=($!)
wait_port "$site_port"

# The first request builds and stores the thumbnail, as the prefetch walk
# would; it also opens the session whose cookie wrk then sends.
thumbnail="http://127.0.0.1:$site_port/photos/IMG_0001.jpg?size=20000"
mkdir -p "$work/www" "$work/logs"
curl -sf -c "$work/cookies" -o "$work/www/thumb.jpg" "$thumbnail"
cookie=$(awk '$6 == "AWS" {print $7}' "$work/cookies")
bytes=$(stat -c %s "$work/www/thumb.jpg")

nginx_port=$(free_port)
workers=$(taskset -c "$server_cores" nproc)
cat >"$work/nginx.conf" <<CONF
worker_processes $workers;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  types { image/jpeg jpg; }
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
CONF
taskset -c "$server_cores" nginx -p "$work" -c "$work/nginx.conf" \
  -g 'daemon off;' &
pids+=($!)
wait_port "$nginx_port"

static="http://127.0.0.1:$nginx_port/thumb.jpg"
requests_per_second "$static" 2s >/dev/null
requests_per_second "$thumbnail" 2s -H "Cookie: AWS=$cookie" >/dev/null
echo "server cores: $server_cores, wrk cores: $wrk_cores," \
  "connections: $connections, duration: $duration, thumbnail: $bytes bytes"
results=()
for run in $(seq "$runs"); do
  nginx_rps=$(requests_per_second "$static" "$duration")
  site_rps=$(requests_per_second "$thumbnail" "$duration" \
    -H "Cookie: AWS=$cookie")
  echo "run $run: nginx $nginx_rps, cached thumbnail $site_rps requests/s"
  results+=("$nginx_rps $site_rps")
done
printf '%s\n' "${results[@]}" | awk '
  function median(a, n,   i, j, t) {
    for (i = 1; i <= n; i++)
      for (j = i + 1; j <= n; j++)
        if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  { n++; nginx[n] = $1; site[n] = $2; ratio[n] = $2 / $1 }
  END {
    printf "nginx static file:  %.0f requests/s (median)\n", median(nginx, n)
    printf "cached thumbnail:   %.0f requests/s (median)\n", median(site, n)
    printf "ratio: %.2f (median of the %d runs)\n", median(ratio, n), n
  }'
echo
"$build/bin/page_bench" --benchmark_min_time=1

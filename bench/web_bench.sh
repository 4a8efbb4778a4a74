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

# g++ 12 gives false -Wrestrict errors on std::string code at -O2 and above
# (GCC bug 105329); a benchmark build need not stop for them.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DPELMOR_BENCH=ON \
  -DPELMOR_TESTS=OFF -DCMAKE_CXX_FLAGS=-Wno-error=restrict >/dev/null
cmake --build "$build" -j2 --target web_bench_server >/dev/null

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
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

# Port, duration.
requests_per_second() {
  taskset -c "$wrk_cores" wrk -t1 -c"$connections" -d"$2" \
    "http://127.0.0.1:$1/index.html" | awk '/Requests\/sec/ {print $2}'
}

# The same 10 KB for both.
mkdir -p "$work/www" "$work/logs"
head -c 10240 /dev/zero | tr '\0' 'x' >"$work/www/index.html"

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
  default_type text/html;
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

web_port=$(free_port)
taskset -c "$server_cores" "$build/bin/web_bench_server" "$web_port" \
  "$connections" "$sessions" >/dev/null &
pids+=($!)
wait_port "$web_port"

# A short warm-up of each, then the measured runs.
requests_per_second "$nginx_port" 2s >/dev/null
requests_per_second "$web_port" 2s >/dev/null
echo "server cores: $server_cores, wrk cores: $wrk_cores," \
  "connections: $connections, duration: $duration, sessions: $sessions"
results=()
for run in $(seq "$runs"); do
  nginx_rps=$(requests_per_second "$nginx_port" "$duration")
  web_rps=$(requests_per_second "$web_port" "$duration")
  echo "run $run: nginx $nginx_rps, web library $web_rps requests/s"
  results+=("$nginx_rps $web_rps")
done
printf '%s\n' "${results[@]}" | awk '
  function median(a, n,   i, j, t) {
    for (i = 1; i <= n; i++)
      for (j = i + 1; j <= n; j++)
        if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  { n++; nginx[n] = $1; web[n] = $2; ratio[n] = $2 / $1 }
  END {
    printf "nginx static file: %.0f requests/s (median)\n", median(nginx, n)
    printf "web library:       %.0f requests/s (median)\n", median(web, n)
    printf "ratio: %.2f (median of the %d runs)\n", median(ratio, n), n
  }'

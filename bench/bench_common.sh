# shellcheck shell=bash disable=SC2154
# Shared by the wrk benchmark scripts (sourced, not run): a work directory
# cleaned up on exit with the processes started in it, free ports, nginx
# serving a folder, wrk figures and the alternating peer/own runs.
# The sourcing script sets server_cores, and before calling
# alternate_runs defines measure_peer and measure_own (argument: duration).

# bench_release_build BUILD_DIR TARGET...: a quiet Release build of the
# benchmark targets.
bench_release_build() {
  local build=$1
  shift
  # g++ 12 gives false -Wrestrict errors on std::string code at -O2 and
  # above (GCC bug 105329); a benchmark build need not stop for them.
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DPELMOR_BENCH=ON \
    -DPELMOR_TESTS=OFF -DCMAKE_CXX_FLAGS=-Wno-error=restrict >/dev/null
  cmake --build "$build" -j2 --target "$@" >/dev/null
}

# bench_work_dir [MKTEMP ARGUMENT...]: sets work to a new directory; it and
# every process in pids go when the script exits.
# shellcheck disable=SC2120
bench_work_dir() {
  work=$(mktemp -d "$@")
  pids=()
  trap bench_cleanup EXIT
}

bench_cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# wait_port PORT: waits wait_tries tenths of a second (default 100) for a
# listener.
wait_port() {
  for _ in $(seq "${wait_tries:-100}"); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

# start_pinned PORT COMMAND...: runs COMMAND on server_cores in the
# background, its output dropped, and waits until it listens on PORT.
start_pinned() {
  local port=$1
  shift
  taskset -c "$server_cores" "$@" >/dev/null &
  pids+=($!)
  wait_port "$port"
}

# The median of the n numbers a[1..n], as an awk function (sorts a).
# shellcheck disable=SC2016
bench_awk_median='
    function median(a, n,   i, j, t) {
      for (i = 1; i <= n; i++)
        for (j = i + 1; j <= n; j++)
          if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }'

# start_nginx PORT HTTP_LINES [SERVER_LINES]: nginx on SERVER_CORES serving
# $work/www on PORT with sendfile and keep-alive, access log off. The extra
# lines go into the http and server blocks.
start_nginx() {
  local port=$1 http_lines=$2 server_lines=${3:-} workers
  workers=$(taskset -c "$server_cores" nproc)
  mkdir -p "$work/logs"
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
  $http_lines
  server {
    listen 127.0.0.1:$port;
    root $work/www;
    $server_lines
  }
}
CONF
  taskset -c "$server_cores" nginx -p "$work" -c "$work/nginx.conf" \
    -g 'daemon off;' &
  pids+=($!)
  wait_port "$port"
}

# wrk_requests_per_second CORES CONNECTIONS DURATION [WRK ARGUMENT...] URL:
# the Requests/sec figure of wrk pinned to CORES, with wrk_threads threads
# (default 1).
wrk_requests_per_second() {
  local cores=$1 connections=$2 time=$3
  shift 3
  taskset -c "$cores" wrk -t"${wrk_threads:-1}" -c"$connections" -d"$time" \
    "$@" |
    awk '/Requests\/sec/ {print $2}'
}

# warm_up: a short unmeasured run of each, before alternate_runs.
warm_up() {
  measure_peer 2s >/dev/null
  measure_own 2s >/dev/null
}

# alternate_runs RUNS DURATION OWN_NAME PEER_LABEL OWN_LABEL: measures the
# peer and the server in turn, RUNS times, so that both see the same load of
# the machine; prints each pair, the medians (under the two labels) and the
# median of the ratios own / peer.
alternate_runs() {
  local runs=$1 duration=$2 name=$3 peer_label=$4 own_label=$5
  local run peer_rps own_rps results=()
  for run in $(seq "$runs"); do
    peer_rps=$(measure_peer "$duration")
    own_rps=$(measure_own "$duration")
    echo "run $run: nginx $peer_rps, $name $own_rps requests/s"
    results+=("$peer_rps $own_rps")
  done
  printf '%s\n' "${results[@]}" | awk -v peer_label="$peer_label" \
    -v own_label="$own_label" "$bench_awk_median"'
    { n++; peer[n] = $1; own[n] = $2; ratio[n] = $2 / $1 }
    END {
      printf "%s %.0f requests/s (median)\n", peer_label, median(peer, n)
      printf "%s %.0f requests/s (median)\n", own_label, median(own, n)
      printf "ratio: %.2f (median of the %d runs)\n", median(ratio, n), n
    }'
}

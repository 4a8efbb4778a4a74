#!/usr/bin/env bash
# Two builds of pelmor_server side by side: a given commit (the base)
# against the working tree (own), both Release, both serving the same photos
# from their own site, pinned to the same SERVER_CORES, wrk pinned to
# CLIENT_CORES. Two loads (WORKLOADS):
#   thumbnails  the cached thumbnails of the photos (every thumbnail is
#               built and stored first);
#   page        the directory page of a folder of 1000 pictures (hard links
#               to one photo), as a browser asks for it.
# Each round measures, for each load, the base and own in turn (A B, B A,
# A B ...), so that both see the same load of the machine. Prints per load
# the requests per second and the CPU time per request of each round, the
# medians, the median of the ratios own / base (above 1: own faster), and
# each server's resident memory after the rounds, anonymous and
# file-backed apart.
#
# Usage: bench/paired_bench.sh BASE_COMMIT
# The base is taken with `git archive` into BUILD_DIR and built there once
# (kept for later runs); the working tree is built in BUILD_DIR/own. Run it
# as root, by hand (CI never runs it): it installs wrk and
# libjpeg-turbo-progs with apt-get when they are missing, linux-perf when
# PERF is set and valgrind when INSTRUCTIONS is.
# Settings (environment): WORKLOADS ("thumbnails page"), PHOTOS (24),
# BUDGET (20000), SERVER_CORES (0,1),
# CLIENT_CORES (2,3), WRK_THREADS (2), CONNECTIONS (32), CHILD_PROCESSES (3),
# ROUNDS (7), DURATION (5s), BUILD_DIR (build-paired), PERF (empty; when
# set, one more run of each build and load under `perf record -g`, kept in
# BUILD_DIR/perf-LOAD-base.data and BUILD_DIR/perf-LOAD-own.data),
# INSTRUCTIONS (empty; when set to a count, each build also runs under
# callgrind, which counts its instructions per request of each load over
# that many requests: a figure that the machine's load does not move; the
# profiles are kept in BUILD_DIR/callgrind-LOAD-base.out and
# BUILD_DIR/callgrind-LOAD-own.out, for callgrind_annotate), SYSCALLS
# (empty; when set to a count, the system calls per request of each build
# and load, counted by `strace -c` over that many requests sent one after
# the other, as the load leaves them: the figure that tells the
# allocator's traffic with the system apart from the program's own work).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/bench_common.sh
source bench/bench_common.sh
repo=$(pwd)

if (($# != 1)); then
  echo "usage: $0 BASE_COMMIT" >&2
  exit 2
fi
base_commit=$(git rev-parse --verify "$1^{commit}")
base_name=$(git rev-parse --short "$base_commit")

workloads=${WORKLOADS:-thumbnails page}
photos=${PHOTOS:-24}
budget=${BUDGET:-20000}
server_cores=${SERVER_CORES:-0,1}
client_cores=${CLIENT_CORES:-2,3}
wrk_threads=${WRK_THREADS:-2}
connections=${CONNECTIONS:-32}
children=${CHILD_PROCESSES:-3}
rounds=${ROUNDS:-7}
duration=${DURATION:-5s}
build=${BUILD_DIR:-build-paired}
perf_on=${PERF:-}
wait_tries=600

export PATH=$PATH:/usr/sbin
missing=()
tools=(wrk:wrk cjpeg:libjpeg-turbo-progs)
[ -n "$perf_on" ] && tools+=(perf:linux-perf)
[ -n "${INSTRUCTIONS:-}" ] && tools+=(callgrind_control:valgrind)
[ -n "${SYSCALLS:-}" ] && tools+=(strace:strace)
for tool in "${tools[@]}"; do
  command -v "${tool%%:*}" >/dev/null || missing+=("${tool#*:}")
done
if ((${#missing[@]})); then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
    --no-install-recommends "${missing[@]}" >/dev/null
fi

# release_build SOURCE BUILD: the server alone, in Release; g++ 12 gives
# false -Wrestrict errors on std::string code at -O2 and above (GCC bug
# 105329), which a benchmark build need not stop for.
release_build() {
  local source=$1 out=$2
  mkdir -p "$out"
  if ! {
    cmake -S "$source" -B "$out" -DCMAKE_BUILD_TYPE=Release \
      -DPELMOR_TESTS=OFF -DPELMOR_BENCH=OFF -DPELMOR_SANITIZE=OFF \
      -DCMAKE_CXX_FLAGS=-Wno-error=restrict &&
      cmake --build "$out" -j"${JOBS:-4}" --target pelmor_server
  } >"$out/paired-build.log" 2>&1; then
    tail -40 "$out/paired-build.log" >&2
    exit 1
  fi
}

mkdir -p "$build"
base_source="$build/base-$base_name-src"
if [ ! -x "$build/base-$base_name/bin/pelmor_server" ]; then
  echo "building $base_name (Release) ..."
  rm -rf "$base_source"
  mkdir -p "$base_source"
  git archive "$base_commit" | tar -x -C "$base_source"
  release_build "$base_source" "$build/base-$base_name"
fi
echo "building the working tree (Release) ..."
release_build . "$build/own"

bench_work_dir /tmp/pelmor_paired.XXXXXX

# Photo-like pictures of 3000 x 2000 (a few smooth colour areas with grain),
# dated an hour back: a picture written lately is not stored.
echo "making $photos photos ..."
mkdir -p "$work/photos"
for k in $(seq 1 "$photos"); do
  /usr/bin/python3 -c '
import random, sys
r = random.Random(int(sys.argv[1]))
w, h, cell = 3000, 2000, 250
colours = [[tuple(r.randrange(40, 220) for _ in range(3))
            for _ in range(w // cell)] for _ in range(h // cell)]
out = bytearray(b"P6\n%d %d\n255\n" % (w, h))
for row in colours:
    line = bytearray()
    for c in row:
        line += bytes(c) * cell
    for x in range(0, len(line), 97):
        line[x] = (line[x] + r.randrange(24)) % 256
    out += bytes(line) * cell
sys.stdout.buffer.write(out)
' "$k" | cjpeg -quality 90 >"$(printf '%s/photos/IMG_%04d.jpg' "$work" "$k")"
done
touch -d '1 hour ago' "$work"/photos/*.jpg
# The page's folder: a listing of names, whose pictures are not read.
mkdir -p "$work/many"
for k in $(seq 1 1000); do
  ln "$work/photos/IMG_0001.jpg" "$(printf '%s/many/IMG_%04d.jpg' "$work" "$k")"
done

# start_server NAME BINARY [WRAPPER...]: the server in a site of its own
# under the project's stand-in for the service manager, run by WRAPPER if
# given; sets the server's process (the runner's child) under NAME in
# server_pids and its base URL in urls.
declare -A urls server_pids
start_server() {
  local name=$1 binary=$2 site="$work/$1" port runner
  shift 2
  mkdir -p "$site/bin/pictures/photos" "$site/bin/pictures/many" \
    "$site/start"
  cp "$binary" "$site/bin/"
  ln "$work"/photos/*.jpg "$site/bin/pictures/photos/"
  ln "$work"/many/*.jpg "$site/bin/pictures/many/"
  echo "Server_Host 127.0.0.1" >"$site/start/aws.ini"
  port=$(free_port)
  cat >"$site/bin/pelmor.xml" <<XML
<SERVER port="$port" child_processes="$children" debug="false"
        prefetch_thumbnails="false" rootpoint="./" thumbnail_directory="./">
  <FILECATALOG mountedpoint="/" root="./pictures"/>
</SERVER>
XML
  (cd "$site/start" &&
    exec taskset -c "$server_cores" "$repo/tools/service_runner.py" \
      "$@" "$site/bin/pelmor_server") >"$site/runner.txt" 2>&1 &
  runner=$!
  pids+=("$runner")
  wait_port "$port"
  urls[$name]="http://127.0.0.1:$port"
  server_pids[$name]=$(pgrep -P "$runner")
}

# make_walk NAME: a session of the server and the wrk scripts of the loads
# with it: NAME-thumbnails.lua walks the thumbnails, each built (and
# stored) on the way; NAME-page.lua asks for the page of 1000 pictures.
make_walk() {
  local name=$1 base=${urls[$1]} cookie k code
  curl -sf -c "$work/$name.cookies" -o /dev/null "$base/photos/"
  cookie=$(awk '$6 == "AWS" {print $7}' "$work/$name.cookies")
  for k in $(seq 1 "$photos"); do
    code=$(curl -s -b "AWS=$cookie" -o /dev/null -w '%{http_code}' \
      "$(printf '%s/photos/IMG_%04d.jpg?size=%s' "$base" "$k" "$budget")")
    [ "$code" = 200 ] || { echo "$name answered $code" >&2; exit 1; }
  done
  cat >"$work/$name-page.lua" <<LUA
function request()
  return wrk.format("GET", "/many/", {Cookie = "AWS=$cookie"})
end
LUA
  code=$(curl -s -b "AWS=$cookie" -o /dev/null -w '%{http_code}' "$base/many/")
  [ "$code" = 200 ] || { echo "$name answered $code for the page" >&2; exit 1; }
  cat >"$work/$name-thumbnails.lua" <<LUA
local n = 0
function request()
  n = n + 1
  local path = string.format("/photos/IMG_%04d.jpg?size=$budget",
                             (n % $photos) + 1)
  return wrk.format("GET", path, {Cookie = "AWS=$cookie"})
end
LUA
}

# measure NAME LOAD DURATION: "requests/s CPU-microseconds/request" of the
# server under wrk on CLIENT_CORES; the CPU time (user and system, from
# /proc) shows the cost of a request also when the machine's load moves the
# throughput.
measure() {
  local name=$1 pid=${server_pids[$1]} ticks_before ticks_after output
  ticks_before=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  output=$(taskset -c "$client_cores" wrk -t"$wrk_threads" -c"$connections" \
    -d"$3" -s "$work/$name-$2.lua" "${urls[$name]}/")
  ticks_after=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  awk -v ticks=$((ticks_after - ticks_before)) -v hz="$(getconf CLK_TCK)" '
    / requests in / {requests = $1}
    /Requests\/sec/ {rate = $2}
    END {printf "%s %.2f\n", rate, ticks / hz * 1e6 / requests}' <<<"$output"
}

# memory NAME: "RSS anonymous file-backed" of the server, in KiB.
memory() {
  awk '/^VmRSS:/ {rss = $2} /^RssAnon:/ {anon = $2}
    /^RssFile:/ {file = $2} END {print rss, anon, file}' \
    "/proc/${server_pids[$1]}/status"
}

echo "starting the servers ..."
start_server base "$build/base-$base_name/bin/pelmor_server"
start_server own "$build/own/bin/pelmor_server"
make_walk base
make_walk own
# Warm-up: every thumbnail read at least once, the page cache filled.
for load in $workloads; do
  measure base "$load" 2s >/dev/null
  measure own "$load" 2s >/dev/null
done

echo "measuring $rounds rounds ..."
declare -A results
for round in $(seq "$rounds"); do
  for load in $workloads; do
    # A B, then B A: a drift of the machine's load favours neither.
    if ((round % 2)); then
      read -r base_rps base_cpu < <(measure base "$load" "$duration")
      read -r own_rps own_cpu < <(measure own "$load" "$duration")
    else
      read -r own_rps own_cpu < <(measure own "$load" "$duration")
      read -r base_rps base_cpu < <(measure base "$load" "$duration")
    fi
    results[$load]+="$round $base_rps $own_rps $base_cpu $own_cpu"$'\n'
    printf '  round %d, %s: %s %s requests/s, %s %s CPU us/request\n' \
      "$round" "$load" "$base_rps" "$own_rps" "$base_cpu" "$own_cpu"
  done
done
read -r base_rss base_anon base_file < <(memory base)
read -r own_rss own_anon own_file < <(memory own)

if [ -n "$perf_on" ]; then
  for load in $workloads; do
    for name in base own; do
      echo "recording $name, $load, under perf ..."
      perf record -g -o "$build/perf-$load-$name.data" \
        -p "${server_pids[$name]}" -- sleep 5 >/dev/null 2>&1 &
      perf_pid=$!
      measure "$name" "$load" 5s >/dev/null
      wait "$perf_pid" || true
    done
  done
fi

# request_list NAME LOAD COUNT: a curl configuration of COUNT requests of
# LOAD to server NAME, their answers dropped.
request_list() {
  local name=$1 load=$2 count=$3 k
  for k in $(seq 1 "$count"); do
    if [ "$load" = page ]; then
      printf 'url = "%s/many/"\n' "${urls[$name]}"
    else
      printf 'url = "%s/photos/IMG_%04d.jpg?size=%s"\n' \
        "${urls[$name]}" $(((k % photos) + 1)) "$budget"
    fi
    echo 'output = "/dev/null"'
  done
}

# syscalls NAME LOAD: the system calls per request of server NAME over
# SYSCALLS requests of LOAD, one after the other on one connection, as
# "total name=count ..." (the names of the ten most frequent).
syscalls() {
  local name=$1 load=$2 cookie strace_pid
  cookie=$(awk '$6 == "AWS" {print $7}' "$work/$name.cookies")
  request_list "$name" "$load" "$syscall_count" >"$work/$name-$load.sys.curl"
  strace -f -c -S calls -o "$work/$name-$load.strace" \
    -p "${server_pids[$name]}" 2>/dev/null &
  strace_pid=$!
  # Time to attach to every thread before the first request.
  sleep 1
  taskset -c "$client_cores" curl -s -b "AWS=$cookie" \
    -K "$work/$name-$load.sys.curl"
  kill -INT "$strace_pid"
  wait "$strace_pid" || true
  # Rows: % time, seconds, usecs/call, calls, [errors,] name; by calls.
  awk -v n="$syscall_count" '
    $1 !~ /^[0-9.]+$/ {next}
    $NF == "total" {total = $4; next}
    shown < 10 {shown++; names = names sprintf(" %s=%.2f", $NF, $4 / n)}
    END {printf "%.1f%s\n", total / n, names}' "$work/$name-$load.strace"
}

syscall_count=${SYSCALLS:-}
declare -A syscall_rows
if [ -n "$syscall_count" ]; then
  echo "counting system calls over $syscall_count requests each ..."
  for load in $workloads; do
    for name in base own; do
      syscall_rows[$load-$name]=$(syscalls "$name" "$load")
    done
  done
fi

# instructions NAME BINARY LOAD: the server's instructions (user space) per
# request of LOAD under callgrind, over INSTRUCTIONS requests sent one after
# the other on one connection, after as many unmeasured ones.
instructions() {
  local name=$1 binary=$2 load=$3 pid cookie dump
  start_server "$name" "$binary" valgrind --tool=callgrind \
    --callgrind-out-file="$work/$name.callgrind.%p"
  pid=${server_pids[$name]}
  make_walk "$name"
  cookie=$(awk '$6 == "AWS" {print $7}' "$work/$name.cookies")
  request_list "$name" "$load" "$counted" >"$work/$name.curl"
  taskset -c "$client_cores" curl -s -b "AWS=$cookie" -K "$work/$name.curl"
  callgrind_control -z "$pid" >/dev/null 2>&1
  taskset -c "$client_cores" curl -s -b "AWS=$cookie" -K "$work/$name.curl"
  callgrind_control -d "$pid" >/dev/null 2>&1
  # The newest dump: a server measured for a second load dumps again.
  dump=$(ls -t "$work/$name.callgrind.$pid".* | head -1)
  cp "$dump" "$build/callgrind-$load-${name%%-*}.out"
  awk -v n="$counted" '/^summary:/ {printf "%.0f\n", $2 / n}' "$dump"
  # Run in a command substitution, whose pids the exit trap never sees: the
  # server stops here.
  kill "${pids[-1]}"
  wait "${pids[-1]}" || true
}

counted=${INSTRUCTIONS:-}
declare -A instruction_counts
if [ -n "$counted" ]; then
  echo "counting instructions over $counted requests each ..."
  for load in $workloads; do
    instruction_counts[$load-base]=$(instructions "base-callgrind-$load" \
      "$build/base-$base_name/bin/pelmor_server" "$load")
    instruction_counts[$load-own]=$(instructions "own-callgrind-$load" \
      "$build/own/bin/pelmor_server" "$load")
  done
fi

cpu=$(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)
echo
echo "paired runs: base $base_name against the working tree"
echo "cpu: $cpu; server cores: $server_cores, wrk cores: $client_cores," \
  "$wrk_threads threads"
echo "$connections connections, $children child processes, $duration per run," \
  "rounds alternate A B, B A"
for load in $workloads; do
  echo
  if [ "$load" = page ]; then
    echo "directory page of 1000 pictures:"
  else
    echo "cached thumbnails, $photos photos of 3000x2000, budget $budget:"
  fi
  printf '| round | %s req/s | own req/s | own / base | %s CPU us/req | own CPU us/req |\n' \
    "$base_name" "$base_name"
  echo '|---|---|---|---|---|---|'
  printf '%s' "${results[$load]}" | awk "$bench_awk_median"'
    { n++; base[n] = $2; own[n] = $3; ratio[n] = $3 / $2; bcpu[n] = $4
      ocpu[n] = $5
      printf "| %d | %.0f | %.0f | %.3f | %.2f | %.2f |\n", $1, $2, $3,
        $3 / $2, $4, $5 }
    END { printf "| median | %.0f | %.0f | %.3f | %.2f | %.2f |\n",
          median(base, n), median(own, n), median(ratio, n), median(bcpu, n),
          median(ocpu, n) }'
done
echo
echo "resident memory after the rounds, MiB (RSS = anonymous + file-backed + shared memory):"
printf '| build | RSS | anonymous | file-backed |\n|---|---|---|---|\n'
for row in "$base_name $base_rss $base_anon $base_file" \
  "own $own_rss $own_anon $own_file"; do
  awk -v row="$row" 'BEGIN { split(row, f, " ");
    printf "| %s | %.1f | %.1f | %.1f |\n", f[1], f[2] / 1024, f[3] / 1024,
      f[4] / 1024 }'
done
if [ -n "$counted" ]; then
  echo
  echo "instructions per request (callgrind, user space, one connection):"
  printf '| load | %s | own | own / base |\n|---|---|---|---|\n' "$base_name"
  for load in $workloads; do
    awk -v load="$load" -v a="${instruction_counts[$load-base]}" \
      -v b="${instruction_counts[$load-own]}" \
      'BEGIN {printf "| %s | %d | %d | %.3f |\n", load, a, b, b / a}'
  done
fi
if [ -n "$syscall_count" ]; then
  echo
  echo "system calls per request (strace -c, one connection, requests one" \
    "after the other):"
  printf '| load | build | all | most frequent |\n|---|---|---|---|\n'
  for load in $workloads; do
    for name in base own; do
      read -r total rest <<<"${syscall_rows[$load-$name]}"
      label=$name
      [ "$name" = base ] && label=$base_name
      printf '| %s | %s | %s | %s |\n' "$load" "$label" "$total" "$rest"
    done
  done
fi

#!/usr/bin/env bash
# Measures pelmor_server side by side with its peers, in one run, on photos
# it makes (3000 x 2000, photo-like JPEGs of about 3 MB, plus two
# progressive ones of 5640 x 3172 and 6000 x 4000):
#  1. thumbnail creation for the directory page's budget (20000 pixels, so
#     173 x 115), one picture at a time on one thread: the server building an
#     uncached thumbnail over HTTP, against vipsthumbnail and
#     `djpeg -scale 1/8 | cjpeg`; then picture by picture against that codec
#     floor (best of a few runs each), with the geometric mean;
#  2. cached thumbnails and the directory page served with keep-alive over
#     loopback, against nginx serving the same bytes as static files under
#     the same URLs; a directory page of 1000 pictures against nginx's
#     autoindex of the same directory; and the web library's own 10 KB
#     answer from memory (bench/web_bench_server) against nginx serving a
#     10 KB file. Each with every count of connections and of child
#     processes (workers), measured in turn with nginx RUNS times, medians
#     given;
#  3. one prefetch pass over the photos (every configured scale), in
#     pictures per second, against vipsthumbnail run once per picture and
#     budget at the same thumbnail sizes;
#  4. peak memory (resident) of the server over the thumbnails of the set
#     and of the prefetch pass, against vipsthumbnail over the set.
# The servers and the tools run pinned to SERVER_CORES, wrk to CLIENT_CORES.
# Prints the figures and the ratios pelmor / peer (above 1: pelmor faster).
#
# Builds a Release tree of its own and installs what it misses (wrk,
# nginx-light, libvips-tools, libjpeg-turbo-progs) with apt-get; run it as
# root, by hand (CI never runs it). Settings (environment): PHOTOS (24),
# SERVER_CORES (0,1), CLIENT_CORES (2,3), WRK_THREADS (2),
# CONNECTIONS ("32 64"), CHILD_PROCESSES ("3 64"), RUNS (3), DURATION (5s),
# BUILD_DIR (build-compare).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/bench_common.sh
source bench/bench_common.sh
repo=$(pwd)

photos=${PHOTOS:-24}
server_cores=${SERVER_CORES:-0,1}
client_cores=${CLIENT_CORES:-2,3}
wrk_threads=${WRK_THREADS:-2}
connection_counts=${CONNECTIONS:-32 64}
child_counts=${CHILD_PROCESSES:-3 64}
runs=${RUNS:-3}
duration=${DURATION:-5s}
# The count of the runs that set up the site; every count is measured below.
connections=${connection_counts%% *}
children=${child_counts%% *}
build=${BUILD_DIR:-build-compare}
wait_tries=600

export PATH=$PATH:/usr/sbin
missing=()
for tool in wrk:wrk nginx:nginx-light vipsthumbnail:libvips-tools \
  djpeg:libjpeg-turbo-progs; do
  command -v "${tool%%:*}" >/dev/null || missing+=("${tool#*:}")
done
if ((${#missing[@]})); then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
    --no-install-recommends "${missing[@]}" >/dev/null
fi
for tool in wrk nginx vips vipsthumbnail djpeg cjpeg taskset curl \
  /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

# g++ 12 gives false -Wrestrict errors on std::string code at -O2 and above
# (GCC bug 105329); a benchmark build need not stop for them.
echo "building $build (Release) ..."
mkdir -p "$build"
if ! {
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DPELMOR_TESTS=OFF \
    -DPELMOR_BENCH=ON -DPELMOR_SANITIZE=OFF \
    -DCMAKE_CXX_FLAGS=-Wno-error=restrict &&
    cmake --build "$build" -j2 --target pelmor_server web_bench_server
} >"$build/compare-build.log" 2>&1; then
  tail -40 "$build/compare-build.log" >&2
  exit 1
fi

bench_work_dir /tmp/pelmor_compare.XXXXXX
# nginx's workers run as nobody: they must reach the files.
chmod a+rx "$work"

now() { date +%s.%N; }

# ratio A B: A / B with two decimals.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

# Photo-like pictures: smooth colour areas (a small random picture enlarged)
# with grain, saved at quality 90.
echo "making $photos photos ..."
mkdir -p "$work/photos" "$work/tmp"
vips gaussnoise "$work/tmp/grain.v" 3000 2000 --sigma 12 --mean 0 --seed 7
make_photo() {
  local k=$1 out dir
  out=$(printf '%s/photos/IMG_%04d.jpg' "$work" "$k")
  dir="$work/tmp/$k"
  mkdir -p "$dir"
  /usr/bin/python3 -c '
import random, sys
r = random.Random(int(sys.argv[1]))
w, h = 30, 20
sys.stdout.buffer.write(b"P6\n%d %d\n255\n" % (w, h) +
                        bytes(r.randrange(40, 220) for _ in range(w * h * 3)))
' "$k" >"$dir/small.ppm"
  vips resize "$dir/small.ppm" "$dir/big.v" 100 --kernel cubic
  vips add "$dir/big.v" "$work/tmp/grain.v" "$dir/sum.v"
  vips cast "$dir/sum.v" "$dir/photo.v" uchar
  vips jpegsave "$dir/photo.v" "$out" --Q 90
  rm -rf "$dir"
}
export -f make_photo
export work
seq 1 "$photos" | xargs -P "$(nproc)" -I{} bash -c 'make_photo {}'
# Photo-sized progressive pictures, the same kind of content at camera
# sizes with a camera's 4:2:0 chroma: progressive files are read scan by
# scan over the whole picture.
make_progressive() {
  local name=$1 width=$2 height=$3 dir="$work/tmp/$1"
  mkdir -p "$dir"
  /usr/bin/python3 -c '
import random, sys
r = random.Random(99)
w, h = 60, 34
sys.stdout.buffer.write(b"P6\n%d %d\n255\n" % (w, h) +
                        bytes(r.randrange(40, 220) for _ in range(w * h * 3)))
' >"$dir/small.ppm"
  vips resize "$dir/small.ppm" "$dir/big.v" "$(awk -v a="$width" \
    'BEGIN {print a / 60}')" --vscale "$(awk -v a="$height" \
    'BEGIN {print a / 34}')" --kernel cubic
  vips gaussnoise "$dir/grain.v" "$(vipsheader -f width "$dir/big.v")" \
    "$(vipsheader -f height "$dir/big.v")" --sigma 12 --mean 0 --seed 11
  vips add "$dir/big.v" "$dir/grain.v" "$dir/sum.v"
  vips cast "$dir/sum.v" "$dir/photo.v" uchar
  vips extract_area "$dir/photo.v" "$dir/cut.v" 0 0 "$width" "$height"
  vips jpegsave "$dir/cut.v" "$work/photos/$name" --Q 90 --interlace \
    --subsample-mode on
  rm -rf "$dir"
}
make_progressive PROG_5640.jpg 5640 3172
make_progressive PROG_6000.jpg 6000 4000
rm -rf "$work/tmp"
pictures=("$work"/photos/*.jpg)
all=${#pictures[@]}
photo_bytes=$(du -cb "$work"/photos/*.jpg | awk 'END {print $1}')

# pelmor_server works in its own directory: the program, pelmor.xml, its log
# and databases; the pictures are mounted at /photos. Run under the project's
# stand-in for the service manager. Arguments: name, prefetch switch, debug
# switch (debug lines mark the end of a prefetch pass). The site is made on
# the first start of a name and kept (with its thumbnails) by the next.
start_server() {
  local name=$1 prefetch=$2 debug=$3 site="$work/$1"
  if [ ! -d "$site" ]; then
    mkdir -p "$site/bin/pictures/photos" "$site/start"
    cp "$build/bin/pelmor_server" "$site/bin/"
    ln "$work"/photos/*.jpg "$site/bin/pictures/photos/"
    if [ "$name" = site ]; then
      mkdir -p "$site/bin/pictures/many"
      for k in $(seq 1 1000); do
        ln "$work/photos/IMG_0001.jpg" \
          "$(printf '%s/bin/pictures/many/IMG_%04d.jpg' "$site" "$k")"
      done
    fi
    echo "Server_Host 127.0.0.1" >"$site/start/aws.ini"
  fi
  port=$(free_port)
  cat >"$site/bin/pelmor.xml" <<XML
<SERVER port="$port" child_processes="$children" debug="$debug"
        prefetch_thumbnails="$prefetch" rootpoint="./" thumbnail_directory="./">
  <FILECATALOG mountedpoint="/" root="./pictures"/>
</SERVER>
XML
  (cd "$site/start" &&
    exec taskset -c "$server_cores" "$repo/tools/service_runner.py" \
      "$site/bin/pelmor_server") >"$site/runner.txt" 2>&1 &
  pids+=($!)
  wait_port "$port"
}

# Requests per second of wrk on CLIENT_CORES: URL, Lua script or "", extra
# wrk arguments.
requests_per_second() {
  local url=$1 script=$2
  shift 2
  local args=("$@")
  [ -n "$script" ] && args+=(-s "$script")
  wrk_requests_per_second "$client_cores" "$connections" "$duration" \
    "${args[@]}" "$url"
}

# A Lua script for wrk that walks the photos: path template with %d, cookie.
walk_script() {
  local file=$1 template=$2 cookie=$3
  cat >"$file" <<LUA
local n = 0
function request()
  n = n + 1
  local path = string.format("$template", (n % $photos) + 1)
  return wrk.format("GET", path, {Cookie = "AWS=$cookie"})
end
LUA
}

echo "measuring ..."
# 3. The prefetch pass first, on an empty thumbnail directory.
start=$(now)
start_server prefetch true true
prefetch_site="$work/prefetch"
for _ in $(seq 36000); do
  grep -q 'touch date for /photos$' "$prefetch_site/bin/pelmor.service.log" \
    2>/dev/null && break
  sleep 0.05
done
grep -q 'touch date for /photos$' "$prefetch_site/bin/pelmor.service.log" || {
  echo "the prefetch pass did not end" >&2
  exit 1
}
prefetch_seconds=$(awk -v a="$start" -v b="$(now)" 'BEGIN {print b - a}')
# The runner's child is the server.
server_peak() { awk '/VmHWM/ {print $2}' "/proc/$(pgrep -P "$1")/status"; }
prefetch_peak=$(server_peak "${pids[-1]}")
kill "${pids[-1]}"
wait "${pids[-1]}" 2>/dev/null || true

# 1. and 2. on a server without prefetch (its thumbnails are built by the
# first requests, as the prefetch would).
start_server site false false
site_port=$port
site_pid=${pids[-1]}
base="http://127.0.0.1:$site_port"
# Sets cookie to a new session of the server at $base.
new_cookie() {
  curl -sf -c "$work/cookies" -o /dev/null "$base/photos/"
  cookie=$(awk '$6 == "AWS" {print $7}' "$work/cookies")
}
new_cookie
mkdir -p "$work/www/photos" "$work/out/vips" "$work/out/djpeg"
for k in $(seq 1 "$photos"); do
  name=$(printf 'IMG_%04d.jpg' "$k")
  curl -sf -b "AWS=$cookie" -o "$work/www/photos/$name" \
    "$base/photos/$name?size=20000"
done
curl -sf -b "AWS=$cookie" -o "$work/www/photos/index.html" "$base/photos/"
page_bytes=$(stat -c %s "$work/www/photos/index.html")
thumb_size=$(vipsheader -f width "$work/www/photos/IMG_0001.jpg")x$(
  vipsheader -f height "$work/www/photos/IMG_0001.jpg")

# 1. Thumbnail creation, one at a time. The budget 20001 is no configured
# scale: built on every request and never stored.
walk_script "$work/create.lua" "/photos/IMG_%04d.jpg?size=20001" "$cookie"
pelmor_create=$(connections=1 wrk_threads=1 requests_per_second "$base/" \
  "$work/create.lua")

passes=3
start=$(now)
for _ in $(seq "$passes"); do
  VIPS_CONCURRENCY=1 taskset -c "$server_cores" vipsthumbnail \
    "$work"/photos/*.jpg -s 173x115 -o "$work/out/vips/%s.jpg"
done
vips_create=$(awk -v n="$((passes * photos))" -v a="$start" -v b="$(now)" \
  'BEGIN {print n / (b - a)}')

start=$(now)
taskset -c "$server_cores" bash -c '
  for pass in $(seq "$1"); do
    for photo in "$2"/photos/*.jpg; do
      djpeg -scale 1/8 "$photo" | cjpeg >"$2/out/djpeg/${photo##*/}"
    done
  done' _ "$passes" "$work"
djpeg_create=$(awk -v n="$((passes * photos))" -v a="$start" -v b="$(now)" \
  'BEGIN {print n / (b - a)}')
djpeg_size=$(vipsheader -f width "$work/out/djpeg/IMG_0001.jpg")x$(
  vipsheader -f height "$work/out/djpeg/IMG_0001.jpg")

# 1b. Picture by picture against the codec floor: best of a few runs each,
# the server's time taken by curl, the floor's by the shell.
runs=3
best_server() {
  local url=$1 best=1e9 t
  for _ in $(seq "$runs"); do
    t=$(curl -s -b "AWS=$cookie" -o /dev/null -w '%{http_code} %{time_total}' \
      "$url")
    [ "${t% *}" = 200 ] || { echo "$url answered ${t% *}" >&2; exit 1; }
    t=${t#* }
    best=$(awk -v a="$best" -v b="$t" 'BEGIN {print (b < a) ? b : a}')
  done
  echo "$best"
}
best_floor() {
  local photo=$1 best=1e9 a b
  for _ in $(seq "$runs"); do
    a=$(now)
    taskset -c "$server_cores" bash -c \
      'djpeg -scale 1/8 "$1" | cjpeg -quality 75 >/dev/null' _ "$photo"
    b=$(now)
    best=$(awk -v a="$best" -v t="$(awk -v x="$a" -v y="$b" \
      'BEGIN {print y - x}')" 'BEGIN {print (t < a) ? t : a}')
  done
  echo "$best"
}
per_picture=()
for photo in "${pictures[@]}"; do
  name=${photo##*/}
  server_time=$(best_server "$base/photos/$name?size=20001")
  floor_time=$(best_floor "$photo")
  per_picture+=("$name $(vipsheader -f width "$photo")x$(vipsheader -f height \
    "$photo") $server_time $floor_time")
done
site_peak=$(server_peak "$site_pid")
vips_peak=$( (VIPS_CONCURRENCY=1 taskset -c "$server_cores" /usr/bin/time \
  -f '%M' vipsthumbnail "${pictures[@]}" -s 173x115 \
  -o "$work/out/vips/%s.jpg") 2>&1 | tail -1)

# 2. Serving, against nginx with the same bytes under the same URLs (nginx
# ignores the query).
nginx_port=$(free_port)
mkdir -p "$work/www/many"
for k in $(seq 1 1000); do
  ln "$work/photos/IMG_0001.jpg" "$(printf '%s/www/many/IMG_%04d.jpg' "$work" \
    "$k")"
done
start_nginx "$nginx_port" 'types { image/jpeg jpg; text/html html; }' \
  'index index.html; location /many/ { autoindex on; }'
nginx_base="http://127.0.0.1:$nginx_port"
for url in "$nginx_base/photos/" "$nginx_base/many/" "$base/many/"; do
  code=$(curl -s -b "AWS=$cookie" -o /dev/null -w '%{http_code}' "$url")
  [ "$code" = 200 ] || { echo "$url answered $code" >&2; exit 1; }
done

walk_script "$work/thumbs.lua" "/photos/IMG_%04d.jpg?size=20000" "$cookie"
head -c 10240 /dev/zero | tr '\0' 'x' >"$work/www/ten.html"

# median_ratio URL_OWN URL_PEER [WRK ARGUMENT...]: own and peer measured in
# turn, runs times; prints "own_median peer_median median_of_ratios".
median_ratio() {
  local own_url=$1 peer_url=$2 own peer pairs=()
  shift 2
  requests_per_second "$own_url" "" "$@" >/dev/null # warm-up
  for _ in $(seq "$runs"); do
    peer=$(requests_per_second "$peer_url" "" "$@")
    own=$(requests_per_second "$own_url" "" "$@")
    pairs+=("$own $peer")
  done
  printf '%s\n' "${pairs[@]}" | awk "$bench_awk_median"'
    { n++; own[n] = $1; peer[n] = $2; ratio[n] = $1 / $2 }
    END { printf "%.0f %.0f %.2f\n", median(own, n), median(peer, n),
          median(ratio, n) }'
}

# The site server is stopped before the measurements, so that every count
# of child processes runs alone on the server cores.
kill "$site_pid"
wait "$site_pid" 2>/dev/null || true
serving=()
for children in $child_counts; do
  start_server site false false
  site_port=$port
  site_pid=${pids[-1]}
  base="http://127.0.0.1:$site_port"
  # Sessions live in the process: a new one for each start, or every
  # request would make one.
  new_cookie
  walk_script "$work/thumbs.lua" "/photos/IMG_%04d.jpg?size=20000" "$cookie"
  ten_port=$(free_port)
  start_pinned "$ten_port" "$build/bin/web_bench_server" "$ten_port" \
    "$children" 0
  ten_pid=${pids[-1]}
  for connections in $connection_counts; do
    read -r own_thumbs peer_thumbs thumbs_ratio < <(median_ratio "$base/" \
      "$nginx_base/" -s "$work/thumbs.lua")
    read -r own_ten peer_ten ten_ratio < <(median_ratio \
      "http://127.0.0.1:$ten_port/ten.html" "$nginx_base/ten.html")
    serving+=("$(printf '   %8s %11s %10s %10s %6s %10s %10s %6s' \
      "$children" "$connections" "$own_thumbs" "$peer_thumbs" \
      "$thumbs_ratio" "$own_ten" "$peer_ten" "$ten_ratio")")
  done
  kill "$site_pid" "$ten_pid"
  wait "$site_pid" "$ten_pid" 2>/dev/null || true
done
children=${child_counts%% *}
connections=${connection_counts%% *}
start_server site false false
base="http://127.0.0.1:$port"
new_cookie
pelmor_page=$(requests_per_second "$base/photos/" "" -H "Cookie: AWS=$cookie")
nginx_page=$(requests_per_second "$nginx_base/photos/" "")
pelmor_many=$(requests_per_second "$base/many/" "" -H "Cookie: AWS=$cookie")
nginx_many=$(requests_per_second "$nginx_base/many/" "")
many_bytes=$(curl -sf -b "AWS=$cookie" "$base/many/" | wc -c)

# 3b. vipsthumbnail once per picture and budget, at the sizes the server
# makes for the five default scales.
start=$(now)
for photo in "${pictures[@]}"; do
  w=$(vipsheader -f width "$photo")
  h=$(vipsheader -f height "$photo")
  for budget in 10000 20000 50000 200000 600000; do
    size=$(awk -v w="$w" -v h="$h" -v b="$budget" 'BEGIN {
      f = sqrt(w * h / b); printf "%dx%d", int(w / f + 0.5), int(h / f + 0.5)}')
    VIPS_CONCURRENCY=1 taskset -c "$server_cores" vipsthumbnail "$photo" \
      -s "$size" -o "$work/out/vips/%s_$budget.jpg"
  done
done
vips_prefetch_seconds=$(awk -v a="$start" -v b="$(now)" 'BEGIN {print b - a}')

cpu=$(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)
echo
echo "pelmor compare: $photos photos of 3000x2000, $((photo_bytes / photos / 1024)) KiB each, and 2 progressive"
echo "cpu: $cpu; server cores: $server_cores, client cores: $client_cores"
echo "pelmor_server: Release, debug lines off, its access log on (written and"
echo "flushed per request); nginx: sendfile, access log off"
echo
echo "1. thumbnail creation, budget 20000 ($thumb_size), one at a time, one thread"
echo "   (pelmor: wrk with 1 connection for $duration; the tools: $passes passes)"
printf '   %-44s %9.1f pictures/s\n' "pelmor (uncached budget, over HTTP)" \
  "$pelmor_create"
printf '   %-44s %9.1f pictures/s   pelmor/vips: %s\n' \
  "vipsthumbnail -s 173x115" "$vips_create" \
  "$(ratio "$pelmor_create" "$vips_create")"
printf '   %-44s %9.1f pictures/s   pelmor/djpeg: %s\n' \
  "djpeg -scale 1/8 | cjpeg ($djpeg_size)" "$djpeg_create" \
  "$(ratio "$pelmor_create" "$djpeg_create")"
echo "   picture by picture, best of $runs: pelmor over HTTP / djpeg | cjpeg -quality 75"
printf '%s\n' "${per_picture[@]}" | awk '
  { r = $3 / $4; s += log(r); n++; if (r > worst) { worst = r; wname = $1 }
    if ($1 !~ /^IMG_/ || n <= 3)
      printf "   %-14s %-10s %8.1f ms %8.1f ms   %.2fx\n", $1, $2, $3 * 1000,
        $4 * 1000, r }
  END { printf "   geometric mean over %d pictures: %.2fx; worst %.2fx (%s)\n",
        n, exp(s / n), worst, wname }'
echo "2. serving with keep-alive, wrk with $wrk_threads threads on cores" \
  "$client_cores, medians of $runs runs of $duration each, in requests/s"
echo "   cached thumbnail ($thumb_size) and the web library's 10 KB answer," \
  "each against nginx serving the same bytes"
printf '   %8s %11s %10s %10s %6s %10s %10s %6s\n' children connections \
  pelmor nginx ratio "10KB web" nginx ratio
printf '%s\n' "${serving[@]}"
echo "   directory page, $connections connections, $children children:"
printf '   %-44s %9.0f requests/s\n' \
  "pelmor directory page ($page_bytes bytes)" "$pelmor_page"
printf '   %-44s %9.0f requests/s   pelmor/nginx: %s\n' \
  "nginx, the same page" "$nginx_page" "$(ratio "$pelmor_page" "$nginx_page")"
printf '   %-44s %9.0f requests/s\n' \
  "pelmor page of 1000 pictures ($many_bytes bytes)" "$pelmor_many"
printf '   %-44s %9.0f requests/s   pelmor/nginx: %s\n' \
  "nginx autoindex of the same directory" "$nginx_many" \
  "$(ratio "$pelmor_many" "$nginx_many")"
echo "3. prefetch pass, 5 scales per picture, one thread"
pelmor_rate=$(awk -v n="$all" -v s="$prefetch_seconds" 'BEGIN {print n / s}')
vips_rate=$(awk -v n="$all" -v s="$vips_prefetch_seconds" 'BEGIN {print n / s}')
printf '   %-44s %9.2f pictures/s (%.1f s for %d pictures)\n' \
  "pelmor prefetch pass" "$pelmor_rate" "$prefetch_seconds" "$all"
printf '   %-44s %9.2f pictures/s   pelmor/vips: %s\n' \
  "vipsthumbnail, once per picture and budget" "$vips_rate" \
  "$(ratio "$pelmor_rate" "$vips_rate")"
echo "4. peak resident memory"
printf '   %-44s %9.1f MiB   pelmor/vips: %s\n' \
  "pelmor, thumbnails of the set (20000)" "$(awk -v k="$site_peak" \
    'BEGIN {print k / 1024}')" "$(ratio "$site_peak" "$vips_peak")"
printf '   %-44s %9.1f MiB   pelmor/vips: %s\n' \
  "pelmor, prefetch pass (5 scales)" "$(awk -v k="$prefetch_peak" \
    'BEGIN {print k / 1024}')" "$(ratio "$prefetch_peak" "$vips_peak")"
printf '   %-44s %9.1f MiB\n' "vipsthumbnail -s 173x115 over the set" \
  "$(awk -v k="$vips_peak" 'BEGIN {print k / 1024}')"

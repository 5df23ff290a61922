#!/usr/bin/env bash
# wrk on loopback against the HTTP layer (bench server on the router) and against nginx serving
# the same bytes: GET /assets/style.css, the largest built-in library file (through the
# service's own asset handler) and a 404 path at 64 connections, then 1000 keep-alive
# connections against the HTTP layer alone with its resident memory sampled, then 1100 stalled
# connections against a server limited to 1024 descriptors while a new client asks for a page.
# Usage: bench/http.sh BUILD_DIR
set -euo pipefail
build=$(realpath "${1:-build}")
src=$(cd "$(dirname "$0")/.." && pwd)
server="$build/bench/http_bench_server"
[ -x "$server" ] || { echo "http: $server not built"; exit 1; }
command -v wrk >/dev/null || { echo "http: wrk missing"; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
duration=${HTTP_BENCH_SECONDS:-8}
threads=$(nproc)

# 1000 keep-alive connections need a descriptor each, in wrk and in the servers.
ulimit -n 8192 2>/dev/null || true

source "$(dirname "$0")/lib.bash"

chmod 755 "$work"
mkdir -p "$work/root/assets"
if [ -f "$src/bindata/assets/style.css" ]; then
  cp "$src/bindata/assets/style.css" "$work/root/assets/style.css"
else
  head -c 2048 /dev/zero | tr '\0' 'a' > "$work/root/assets/style.css"
fi

# The largest built-in library file, at the same path on both servers.
library=npm/font-awesome@4.4.0/fonts/fontawesome-webfont.svg
mkdir -p "$work/root/assets/$(dirname "$library")"
cp "$src/bindata/assets/$library" "$work/root/assets/$library"

chmod -R a+rX "$work/root"

ours_port=$(free_port)
nginx_port=$(free_port)

"$server" "127.0.0.1:$ours_port" "$work/root/assets/style.css" > "$work/ours.log" 2>&1 &
ours_pid=$!
pids+=("$ours_pid")

cat > "$work/nginx.conf" <<CONF
worker_processes $threads;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  types { text/css css; image/svg+xml svg; }
  default_type application/octet-stream;
  client_body_temp_path $work/cb;
  proxy_temp_path $work/px;
  fastcgi_temp_path $work/fc;
  uwsgi_temp_path $work/uw;
  scgi_temp_path $work/sc;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/root;
  }
}
CONF
"$nginx_bin" -c "$work/nginx.conf" -p "$work" > "$work/nginx.out" 2>&1 &
pids+=("$!")

for port in "$ours_port" "$nginx_port"; do
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && break
    sleep 0.1
  done
done
for path in /assets/style.css "/assets/$library"; do
  cmp <(curl -s "http://127.0.0.1:$ours_port$path") <(curl -s "http://127.0.0.1:$nginx_port$path") \
    || { echo "http: the two servers do not serve the same bytes at $path"; exit 1; }
done

rps() { wrk -t2 -c"$1" -d"${duration}s" "$2" 2>&1 | tee -a "$work/wrk.log" | awk '/Requests\/sec/ {print $2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
# Like rps at 64 connections, with the CPU time per request of the given server processes:
# "req/s us-per-request". CPU time is steadier than throughput on a machine that other work
# shares.
rps_cpu() {  # url pids...
  local url=$1; shift
  local c0 c1 out n
  c0=$(cpu_ns "$@")
  out=$(wrk -t2 -c64 -d"${duration}s" "$url" 2>&1 | tee -a "$work/wrk.log")
  c1=$(cpu_ns "$@")
  n=$(echo "$out" | awk '/ requests in / {print $1}')
  echo "$(echo "$out" | awk '/Requests\/sec/ {print $2}')" \
    "$(awk -v ns=$((c1 - c0)) -v n="${n:-0}" 'BEGIN { if (n > 0) printf "%.1f", ns / n / 1000; else print "n/a" }')"
}

echo "wrk -t2 -c64 -d${duration}s, $threads server threads / nginx workers; CPU: user+system time per request"
nginx_workers=$(pgrep -P "$(cat "$work/nginx.pid")" | tr '\n' ' ')
for path in /assets/style.css "/assets/$library" /no/such/page; do
  read -r ours ours_cpu < <(rps_cpu "http://127.0.0.1:$ours_port$path" "$ours_pid")
  # shellcheck disable=SC2086
  read -r theirs theirs_cpu < <(rps_cpu "http://127.0.0.1:$nginx_port$path" $nginx_workers)
  goal=1.0
  printf '  GET %-18s merovane %10s req/s %6s us   nginx %10s req/s %6s us   ratio %s (goal >= %s)\n' \
    "${path##*/}" "$ours" "$ours_cpu" "$theirs" "$theirs_cpu" "$(ratio "$ours" "$theirs")" "$goal"
done

# Samples the resident memory (KiB) of process $1 into file $2 until killed or the process ends.
sample_rss() {
  while kill -0 "$1" 2>/dev/null; do
    awk '/VmRSS/ {print $2}' "/proc/$1/status" 2>/dev/null
    sleep 0.2
  done > "$2"
}

sample_rss "$ours_pid" "$work/rss.log" &
sampler=$!
wrk -t2 -c1000 -d"${duration}s" "http://127.0.0.1:$ours_port/assets/style.css" > "$work/wrk1000.log" 2>&1 || true
kill "$sampler" 2>/dev/null || true
peak=$(sort -n "$work/rss.log" | tail -1)
reqs=$(awk '/Requests\/sec/ {print $2}' "$work/wrk1000.log")
errors=$(grep -E 'Socket errors|Non-2xx' "$work/wrk1000.log" || true)
echo "wrk -t2 -c1000 -d${duration}s GET /assets/style.css: $reqs req/s; errors: ${errors:-none}"
nginx1000=$(rps 1000 "http://127.0.0.1:$nginx_port/assets/style.css")
echo "  nginx at 1000 connections for reference: $nginx1000 req/s"
echo "  peak resident memory of the server: $((peak / 1024)) MiB (goal < 64 MiB)"

# 1100 connections that send half a request line and then nothing, against a server limited to
# 1024 descriptors: the stalled ones give way, a new client is answered, memory stays small.
stalled_port=$(free_port)
( ulimit -n 1024 && exec "$server" "127.0.0.1:$stalled_port" "$work/root/assets/style.css" ) > "$work/stalled.log" 2>&1 &
stalled_pid=$!
pids+=("$stalled_pid")
for _ in $(seq 1 100); do
  curl -s -o /dev/null "http://127.0.0.1:$stalled_port/" && break
  sleep 0.1
done
sample_rss "$stalled_pid" "$work/rss-stalled.log" &
sampler=$!
python3 - "$stalled_port" 1100 <<'PY'
import socket, subprocess, sys, time
port, n = int(sys.argv[1]), int(sys.argv[2])
held = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /assets/style.css HT")
    held.append(s)
start = time.monotonic()
r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-m", "30", "-w", "%{http_code}",
                    f"http://127.0.0.1:{port}/assets/style.css"], capture_output=True, text=True)
took = time.monotonic() - start
time.sleep(1)
print(f"{n} stalled connections (server limited to 1024 descriptors): a new client got "
      f"{r.stdout or 'no answer'} after {took:.1f} s")
PY
kill "$sampler" 2>/dev/null || true
peak=$(sort -n "$work/rss-stalled.log" | tail -1)
echo "  peak resident memory of the server: $((peak / 1024)) MiB (goal < 64 MiB)"

#!/usr/bin/env bash
# Page throughput and head-of-line figures of the service, each beside a reference measured in
# the same run:
#   GET / with 100 reports              vs nginx serving the same list page bytes
#   GET /reports/{id} (128-row table)   vs pgbench running the report's wrapped statement the
#                                       way the service sends it (extended protocol), on shared
#                                       cores and with the database on a core of its own; and
#                                       page_floor, which runs the statement and builds no page
#   GET /reports/{id} of a progress and of a ratio chart (128 rows): the service's CPU per page
#   the same report page through PgBouncer (transaction pooling, default settings) vs pgbench
#                                       through the same PgBouncer
#   GET / and /assets/style.css p99 while 3 pool connections sleep and 50 views wait
#   GET / p99 while 100 saves run
# Usage: bench/pages.sh BUILD_DIR   (under scripts/with-postgres: needs the PG* variables)
set -euo pipefail
build=$(realpath "${1:-build}")
bin="$build/merovane/merovane"
dur=${PAGES_BENCH_SECONDS:-5}
for tool in wrk nginx pgbench curl pgbouncer; do
  command -v "$tool" >/dev/null || { echo "pages: $tool not found" >&2; exit 1; }
done
[ -x "$bin" ] || { echo "pages: $bin not built" >&2; exit 1; }
[ -n "${PGHOST:-}" ] || { echo "pages: run under scripts/with-postgres" >&2; exit 1; }

source "$(dirname "$0")/lib.bash"


port=$(free_port)
"$bin" --store "$work/store.db" --pq "application_name=merovane_bench" --listen "127.0.0.1:$port" \
  >"$work/service.log" 2>&1 &
pids+=($!)
base="http://127.0.0.1:$port"
for _ in $(seq 1 200); do curl -fs -o /dev/null "$base/assets/style.css" && break; sleep 0.05; done

post() { curl -s -o /dev/null -w '%{redirect_url}' -X POST --data-urlencode "name=$1" \
  --data-urlencode "type=$2" --data-urlencode "query=$3" "$base/reports?action=insert"; }
for i in $(seq 1 99); do post "report $i" table "SELECT $i AS n" >/dev/null; done
table_query="SELECT g AS n, md5(g::text) AS h, now() AS t FROM generate_series(1, 500) g"
table_url=$(post "table of 128 rows" table "$table_query")
sleep_url=$(post "sleeper" table "SELECT pg_sleep(5) AS s")
table_path=${table_url#http://127.0.0.1:$port}
sleep_path=${sleep_url#http://127.0.0.1:$port}

# wrk prints "Requests/sec: N", "N requests in" and, with --latency, "99% Xms".
client_pin=""  # the CPUs wrk runs on, when set
run_wrk() {  # url seconds connections -> req/s p99 requests
  ${client_pin:+taskset -c "$client_pin"} wrk -t2 -c"$3" -d"$2"s --latency "$1" 2>/dev/null |
    awk '/Requests\/sec/ {rps=$2} /^ +99%/ {p99=$2} / requests in / {n=$1} END {printf "%s %s %s\n", rps, p99, n}'
}
# The database server: its postmaster and, through db_backends, every process it started.
datadir=$(psql -Atc 'SHOW data_directory' 2>/dev/null || true)
postmaster=$(head -1 "$datadir/postmaster.pid" 2>/dev/null || true)
db_backends() { [ -n "$postmaster" ] && pgrep -P "$postmaster" || true; }
# Context switches (voluntary and not) of the given processes so far, all their threads.
switches() {
  local p
  for p in "$@"; do cat /proc/"$p"/task/*/status 2>/dev/null; done |
    awk '/ctxt_switches/ {n += $2} END {print n + 0}'
}
# Kernel (system) CPU time, in nanoseconds, of the given processes so far, all their threads,
# from the clock ticks in /proc: a page's system calls (its sockets, epoll, futex) and the
# work the kernel does for them on that thread.
sys_ns() {
  local p
  for p in "$@"; do cat /proc/"$p"/task/*/stat 2>/dev/null; done |
    awk -v t="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); n += $13 } END {printf "%.0f\n", n * 1e9 / t}'
}
per_page_us() { awk -v ns="$1" -v n="$2" 'BEGIN { if (n > 0) printf "%.1f", ns / n / 1000; else print "n/a" }'; }
# "pid nanoseconds" for each of the database's processes, and "reaped nanoseconds": the CPU
# of the postmaster's children that have ended and been reaped so far (its cutime + cstime).
db_cpu_by_pid() {
  local p
  for p in $(db_backends); do echo "$p $(cpu_ns "$p")"; done
  [ -n "$postmaster" ] && awk -v t="$tck" '{ sub(/^.*\) /, ""); printf "reaped %.0f\n", ($14 + $15) * 1e9 / t }' \
    "/proc/$postmaster/stat" 2>/dev/null || true
}
# The database's CPU between two db_cpu_by_pid readings: what each process that lives at the
# second reading used since the first (all of it when it started in between), and what each
# one that ended in between used after the first reading: its whole life reaches the
# postmaster's reaped time, less what it had used by the first reading. Backends end during a
# run when the pool replaces a connection (a statement cancelled as wrk hangs up at the end).
db_cpu_between() {  # before after
  (echo "$1" | sed 's/^/before /'; echo "$2" | sed 's/^/after /') |
    awk '$1 == "before" {b[$2] = $3} $1 == "after" {a[$2] = $3}
         END {
           for (p in a) if (p != "reaped") d += a[p] - (p in b ? b[p] : 0)
           d += a["reaped"] - b["reaped"]
           for (p in b) if (p != "reaped" && !(p in a)) d -= b[p]
           print d + 0
         }'
}
# CPU time (nanoseconds) the whole machine has been busy so far, all cores: everything but
# idle, I/O wait and time the hypervisor gave elsewhere, in clock ticks. Whatever runs besides
# the service, the database and the client is small during a run.
tck=$(getconf CLK_TCK)
busy_ns() {
  awk -v t="$tck" '$1 == "cpu" {printf "%.0f\n", ($2 + $3 + $4 + $7 + $8) * 1e9 / t}' /proc/stat
}
# CPU nanoseconds of the children a subshell waited for, from the second line of `times`.
children_ns() {
  # `times` in a pipeline would run in a fork of its own, with no children; it writes a file.
  local f="$work/times.$BASHPID"
  times >"$f"
  awk 'NR == 2 { n = 0; for (i = 1; i <= 2; i++) { split($i, a, "m"); sub(/s$/, "", a[2]); n += (a[1] * 60 + a[2]) * 1e9 } printf "%.0f\n", n }' "$f"
  rm -f "$f"
}
# Runs wrk like run_wrk and also prints the CPU time per request of the service (the pids in
# $1), of the database, of wrk itself and of the whole machine:
# req/s p99 service-us db-us client-us machine-us service-system-us.
run_wrk_cpu() {  # "service pids" url seconds connections
  local svc=$1; shift
  local s0 s1 m0 m1 k0 k1 db0 rps p99 n client
  db0=$(db_cpu_by_pid)
  m0=$(busy_ns)
  s0=$(cpu_ns $svc)
  k0=$(sys_ns $svc)
  { read -r rps p99 n; read -r client; } < <(run_wrk "$@"; children_ns)
  s1=$(cpu_ns $svc)
  k1=$(sys_ns $svc)
  m1=$(busy_ns)
  echo "$rps $p99 $(per_page_us $((s1 - s0)) "$n") $(per_page_us "$(db_cpu_between "$db0" "$(db_cpu_by_pid)")" "$n")" \
    "$(per_page_us "$client" "$n") $(per_page_us $((m1 - m0)) "$n") $(per_page_us $((k1 - k0)) "$n")"
}
# pgbench on the report's statement: tps client-us machine-us (CPU per statement of pgbench
# itself and of the whole machine; the database's share is the difference).
run_pgbench_cpu() {  # extra pgbench arguments...
  local m0 m1 tps n client
  m0=$(busy_ns)
  { read -r tps n; read -r client; } < <(pgbench -n -M extended -c3 -j3 -T"$dur" "$@" -f "$work/stmt.sql" 2>/dev/null |
      awk '/^tps/ {t=$3} /actually processed/ {n=$NF} END {print t, n}'; children_ns)
  m1=$(busy_ns)
  echo "$tps $(per_page_us "$client" "$n") $(per_page_us $((m1 - m0)) "$n")"
}
to_ms() { awk -v v="$1" 'BEGIN { n=v+0; if (v ~ /us$/) n/=1000; else if (v ~ /ms$/) n=n; else if (v ~ /s$/) n*=1000; printf "%.2f", n }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a/b; else print "n/a" }'; }

# nginx serving the list page bytes.
mkdir -p "$work/www"
curl -fs "$base/" > "$work/www/index.html"
# nginx's workers run as another user (when the master runs as root): they need to reach it.
chmod 755 "$work" "$work/www"
chmod 644 "$work/www/index.html"
nport=$(free_port)
cat > "$work/nginx.conf" <<NGINX
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  server { listen 127.0.0.1:$nport; root $work/www; location = / { default_type text/html; try_files /index.html =404; } }
}
NGINX
mkdir -p "$work/tmp"
nginx -c "$work/nginx.conf" -p "$work" 2>/dev/null
for _ in $(seq 1 100); do curl -fs -o /dev/null "http://127.0.0.1:$nport/" && break; sleep 0.05; done
# nginx must send the service's list page: its workers cannot read a private folder, and
# would answer with a short 404 page instead.
cmp -s "$work/www/index.html" <(curl -fs "http://127.0.0.1:$nport/") ||
  { echo "pages: nginx does not serve the list page" >&2; exit 1; }

# Ours and the reference take turns, round after round, so that a change in the machine's load
# between two measurements touches both sides alike; the median ratio is the figure.
rounds=${PAGES_BENCH_ROUNDS:-3}
median() { tr ' ' '\n' | sort -g | awk '{v[NR]=$1} END {if (NR % 2) print v[(NR+1)/2]; else printf "%.2f\n", (v[NR/2]+v[NR/2+1])/2}'; }

echo "# wrk -t2 -c64 -d${dur}s --latency; 100 reports in the list; $rounds rounds"
echo "# CPU: user+system time of the service (and of nginx's workers) over the requests served"
list_ratios=""; list_cpus=""; ngx_cpus=""
for round in $(seq 1 "$rounds"); do
  read -r list_rps list_p99 list_cpu _ < <(run_wrk_cpu "${pids[0]}" "$base/" "$dur" 64)
  read -r ngx_rps ngx_p99 ngx_cpu _ < <(run_wrk_cpu "$(pgrep -P "$(cat "$work/nginx.pid")" | tr '\n' ' ')" \
    "http://127.0.0.1:$nport/" "$dur" 64)
  r=$(ratio "$list_rps" "$ngx_rps")
  list_ratios="$list_ratios $r"; list_cpus="$list_cpus $list_cpu"; ngx_cpus="$ngx_cpus $ngx_cpu"
  printf 'round %s: GET / (list) %10s req/s p99 %-8s CPU %6s us/page; nginx, same bytes %10s req/s p99 %-8s CPU %6s us/page; ratio %s\n' \
    "$round" "$list_rps" "$list_p99" "$list_cpu" "$ngx_rps" "$ngx_p99" "$ngx_cpu" "$r"
done
printf 'list / nginx          %10s   median (goal >= 0.95)\n' "$(echo $list_ratios | median)"
printf 'list page CPU         %10s us per page, nginx %s us (medians)\n' \
  "$(echo $list_cpus | median)" "$(echo $ngx_cpus | median)"

echo "# GET $table_path: 128-row table report; pgbench -M extended -c3 -j3 -T$dur on the wrapped statement"
table_statement="SELECT * FROM ( $table_query ) xs LIMIT 128"
echo "$table_statement;" > "$work/stmt.sql"
echo "# CPU per page or statement: the service, the database, the client (wrk or pgbench) and the"
echo "# whole machine (both cores; the machine has $(nproc) cores x 1e6 us per second to give)"
# The floor: page_floor runs the same statement through libpq for each request and answers
# with the page's bytes as fetched once, building no page. What it reaches against pgbench is
# as far as any service holding these two conversations can get on this machine.
curl -fs -i "$base$table_path" > "$work/answer"
fport=$(free_port)
"$build/bench/page_floor" "127.0.0.1:$fport" "application_name=merovane_floor" \
  "$table_statement" "$work/answer" >"$work/floor.log" 2>&1 &
floor_pid=$!
pids+=("$floor_pid")
for _ in $(seq 1 100); do curl -fs -o /dev/null "http://127.0.0.1:$fport/" && break; sleep 0.05; done
cmp -s "$work/answer" <(curl -fs -i "http://127.0.0.1:$fport/") ||
  { echo "pages: page_floor does not answer with the page" >&2; exit 1; }
show_ratios=""; show_cpus=""; show_db_cpus=""; wrk_cpus=""; show_machine=""; pgb_cpus=""; pgb_machine=""
show_sys=""; bounds=""; floor_ratios=""; floor_cpus=""; of_floor=""
for round in $(seq 1 "$rounds"); do
  read -r show_rps show_p99 show_cpu show_db_cpu wrk_cpu machine sys_cpu < <(run_wrk_cpu "${pids[0]}" "$base$table_path" "$dur" 64)
  read -r floor_rps _ floor_cpu _ < <(run_wrk_cpu "$floor_pid" "http://127.0.0.1:$fport/" "$dur" 64)
  read -r pg_tps pgb_cpu pg_machine < <(run_pgbench_cpu)
  r=$(ratio "$show_rps" "$pg_tps")
  floor_ratios="$floor_ratios $(ratio "$floor_rps" "$pg_tps")"; floor_cpus="$floor_cpus $floor_cpu"
  of_floor="$of_floor $(ratio "$show_rps" "$floor_rps")"
  show_ratios="$show_ratios $r"; show_cpus="$show_cpus $show_cpu"; show_db_cpus="$show_db_cpus $show_db_cpu"
  wrk_cpus="$wrk_cpus $wrk_cpu"; show_machine="$show_machine $machine"
  pgb_cpus="$pgb_cpus $pgb_cpu"; pgb_machine="$pgb_machine $pg_machine"
  # The ratio a service whose own code took no CPU at all would reach: its user-space time
  # taken off the machine's time per page, its system calls and everything else kept.
  show_sys="$show_sys $sys_cpu"
  bounds="$bounds $(awk -v m="$machine" -v c="$show_cpu" -v k="$sys_cpu" -v p="$pg_machine" \
    'BEGIN { d = m - (c - k); if (d > 0) printf "%.2f", p / d; else print "n/a" }')"
  printf 'round %s: GET report (128 rows) %8s req/s p99 %-8s CPU %6s us/page (database %s, wrk %s, machine %s); floor %8s req/s CPU %6s us/page; pgbench, 3 conns %8.0f tps CPU pgbench %s, machine %s us/statement; ratio %s\n' \
    "$round" "$show_rps" "$show_p99" "$show_cpu" "$show_db_cpu" "$wrk_cpu" "$machine" "$floor_rps" "$floor_cpu" "$pg_tps" "$pgb_cpu" "$pg_machine" "$r"
done
kill "$floor_pid" 2>/dev/null || true
printf 'report / pgbench      %10s   median (goal >= 0.80)\n' "$(echo $show_ratios | median)"
printf 'floor / pgbench       %10s   median: a server that builds no page, %s us CPU per page; the service reaches %s of it (medians)\n' \
  "$(echo $floor_ratios | median)" "$(echo $floor_cpus | median)" "$(echo $of_floor | median)"
printf 'report page CPU       %10s us per page, the database %s us, wrk %s us, the whole machine %s us (medians)\n' \
  "$(echo $show_cpus | median)" "$(echo $show_db_cpus | median)" "$(echo $wrk_cpus | median)" "$(echo $show_machine | median)"
printf 'pgbench statement CPU %10s us of pgbench, the whole machine %s us (medians)\n' \
  "$(echo $pgb_cpus | median)" "$(echo $pgb_machine | median)"
printf 'report page system    %10s us per page of the service in the kernel; with no user-space CPU at all the page would reach %s of pgbench (medians)\n' \
  "$(echo $show_sys | median)" "$(echo $bounds | median)"

# Where the service's CPU goes, by stage, for each page: a perf profile (call graphs by DWARF
# unwinding) taken during one more wrk run, split by bench/stages.py. Skipped without perf.
profile_page() {  # label url connections
  local data="$work/perf.data" rps p99 cpu db
  perf record -q -F 499 --call-graph dwarf,16384 -o "$data" -p "${pids[0]}" >/dev/null 2>&1 &
  local rec=$!
  sleep 0.5
  local sw0 sw1
  sw0=$(switches "${pids[0]}")
  read -r rps p99 cpu db < <(run_wrk_cpu "${pids[0]}" "$2" "$dur" "$3")
  sw1=$(switches "${pids[0]}")
  kill -INT "$rec" 2>/dev/null || true
  wait "$rec" 2>/dev/null || true
  local n; n=$(awk -v r="$rps" -v d="$dur" 'BEGIN {print r * d}')
  echo "# $1: $rps req/s, service CPU $cpu us/page (profiled), $(awk -v a=$((sw1 - sw0)) -v n="$n" \
    'BEGIN {printf "%.2f", a / n}') context switches/page; by stage (share of the service's samples):"
  perf script -i "$data" -F ip,sym,dso 2>/dev/null | python3 "$(dirname "$0")/stages.py" "$cpu"
  rm -f "$data"
}
if command -v perf >/dev/null && perf record -q -o "$work/probe.data" true >/dev/null 2>&1; then
  profile_page "GET report (128 rows)" "$base$table_path" 64
  profile_page "GET / (list)" "$base/" 64
else
  echo "# (stage breakdown skipped: perf cannot record here)"
fi

# The chart pages: 128 rows shaped into a progress and a ratio chart's data. Their statements
# differ from the table's, so no pgbench reference: the service's CPU per page, and where it
# goes. The two reports are deleted afterwards, so that the list holds what it held before.
progress_query="SELECT timestamptz '2026-01-01 00:00:00+00' + g * interval '1 hour' AS at, \
g * 1.25 AS done, (g % 7)::float8 / 3 AS rate, g AS n FROM generate_series(1, 500) g"
ratio_query="SELECT 'share ' || g AS label, (g % 11) + 0.5 AS size FROM generate_series(1, 500) g"
progress_url=$(post "progress of 128 rows" progress "$progress_query")
ratio_url=$(post "ratio of 128 rows" ratio "$ratio_query")
progress_path=${progress_url#http://127.0.0.1:$port}
ratio_path=${ratio_url#http://127.0.0.1:$port}
echo "# GET $progress_path (progress chart, 128 rows) and $ratio_path (ratio chart, 128 rows)"
progress_cpus=""; ratio_cpus=""
for round in $(seq 1 "$rounds"); do
  read -r progress_rps progress_p99 progress_cpu _ < <(run_wrk_cpu "${pids[0]}" "$base$progress_path" "$dur" 64)
  read -r ratio_rps ratio_p99 ratio_cpu _ < <(run_wrk_cpu "${pids[0]}" "$base$ratio_path" "$dur" 64)
  progress_cpus="$progress_cpus $progress_cpu"; ratio_cpus="$ratio_cpus $ratio_cpu"
  printf 'round %s: GET progress chart %8s req/s p99 %-8s CPU %6s us/page; GET ratio chart %8s req/s p99 %-8s CPU %6s us/page\n' \
    "$round" "$progress_rps" "$progress_p99" "$progress_cpu" "$ratio_rps" "$ratio_p99" "$ratio_cpu"
done
printf 'chart page CPU        %10s us per progress page, %s us per ratio page (medians)\n' \
  "$(echo $progress_cpus | median)" "$(echo $ratio_cpus | median)"
if command -v perf >/dev/null && perf record -q -o "$work/probe.data" true >/dev/null 2>&1; then
  profile_page "GET progress chart (128 rows)" "$base$progress_path" 64
  profile_page "GET ratio chart (128 rows)" "$base$ratio_path" 64
fi
for url in "$progress_url" "$ratio_url"; do
  curl -s -o /dev/null -X POST --data-urlencode "type=table" --data-urlencode "query=SELECT 1" \
    --data-urlencode "delete=1" "$url?action=update"
done

# The same comparison with the database as the bound: PostgreSQL (the postmaster, so every
# backend it starts) keeps the last core to itself, while the clients -- the service with wrk,
# or pgbench -- share the other cores. On shared cores the figure above also measures how the
# service and wrk compete with the database for CPU.
ncpu=$(nproc)
if ! command -v taskset >/dev/null || [ "$ncpu" -lt 2 ] || [ -z "$postmaster" ]; then
  echo "# (database-bound comparison skipped: needs taskset, 2 cores and the server's data directory)"
else
  db_cpu=$((ncpu - 1)); client_cpus="0-$((ncpu - 2))"; all_cpus="0-$db_cpu"
  pin() {  # cpus pid...
    local cpus=$1; shift
    for p in "$@"; do taskset -a -p -c "$cpus" "$p" >/dev/null 2>&1 || true; done
  }
  pin_db() { pin "$1" "$postmaster" $(pgrep -P "$postmaster"); }
  pin_db "$db_cpu"
  pin "$client_cpus" "${pids[0]}"
  echo "# the same, PostgreSQL on CPU $db_cpu, the service, wrk and pgbench on CPU $client_cpus"
  bound_ratios=""
  for round in $(seq 1 "$rounds"); do
    read -r show_rps show_p99 _ < <(client_pin=$client_cpus run_wrk "$base$table_path" "$dur" 64)
    pg_tps=$(taskset -c "$client_cpus" pgbench -n -M extended -c3 -j3 -T"$dur" -f "$work/stmt.sql" 2>/dev/null |
      awk '/^tps/ {print $3; exit}')
    r=$(ratio "$show_rps" "$pg_tps")
    bound_ratios="$bound_ratios $r"
    printf 'round %s: GET report (128 rows) %10s req/s p99 %-8s pgbench, 3 conns %10.0f tps ratio %s\n' \
      "$round" "$show_rps" "$show_p99" "$pg_tps" "$r"
  done
  printf 'report / pgbench, database-bound %s   median (goal >= 1.0)\n' "$(echo $bound_ratios | median)"
  pin_db "$all_cpus"
  pin "$all_cpus" "${pids[0]}"
fi

# A second service and pgbench, both through one PgBouncer in transaction pooling mode with
# its default settings (it refuses the service's connection settings, which the service then
# leaves out).
bport=$(free_port)
# The pooler refuses to run as root and switches to the server's system user, which must reach
# its folder.
chmod 755 "$work"
mkdir -p "$work/bouncer" && chmod 777 "$work/bouncer"
cat > "$work/bouncer/pgbouncer.ini" <<INI
[databases]
reports = host=${PGHOST} port=${PGPORT} dbname=${PGDATABASE:-postgres} user=${PGUSER} password=${PGPASSWORD}
[pgbouncer]
listen_addr = 127.0.0.1
listen_port = $bport
unix_socket_dir =
auth_type = any
pool_mode = transaction
logfile = $work/bouncer/pgbouncer.log
INI
bouncer_user=()
[ "$(id -u)" = 0 ] && bouncer_user=(-u postgres)
pgbouncer "${bouncer_user[@]}" "$work/bouncer/pgbouncer.ini" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do (exec 3<>"/dev/tcp/127.0.0.1/$bport") 2>/dev/null && break; sleep 0.05; done
pooled_port=$(free_port)
"$bin" --store "$work/pooled.db" --pq "host=127.0.0.1 port=$bport dbname=reports sslmode=disable" \
  --listen "127.0.0.1:$pooled_port" >"$work/pooled.log" 2>&1 &
pids+=($!)
pooled="http://127.0.0.1:$pooled_port"
for _ in $(seq 1 200); do curl -fs -o /dev/null "$pooled/assets/style.css" && break; sleep 0.05; done
pooled_url=$(curl -s -o /dev/null -w '%{redirect_url}' -X POST --data-urlencode "name=pooled table" \
  --data-urlencode "type=table" --data-urlencode "query=$table_query" "$pooled/reports?action=insert")
pooled_path=${pooled_url#$pooled}
echo "# GET $pooled_path through PgBouncer (transaction pooling); pgbench -M extended -c3 -j3 through it"
pooled_ratios=""
for round in $(seq 1 "$rounds"); do
  read -r show_rps show_p99 _ < <(run_wrk "$pooled$pooled_path" "$dur" 64)
  pg_tps=$(pgbench -n -M extended -c3 -j3 -T"$dur" -h 127.0.0.1 -p "$bport" -f "$work/stmt.sql" reports 2>/dev/null |
    awk '/^tps/ {print $3; exit}')
  r=$(ratio "$show_rps" "$pg_tps")
  pooled_ratios="$pooled_ratios $r"
  printf 'round %s: GET report via PgBouncer %10s req/s p99 %-8s pgbench via PgBouncer %10.0f tps ratio %s\n' \
    "$round" "$show_rps" "$show_p99" "$pg_tps" "$r"
done
printf 'report / pgbench, through PgBouncer %s   median\n' "$(echo $pooled_ratios | median)"

echo "# head-of-line: 3 views of pg_sleep(5) hold the pool, 50 more wait"
for _ in $(seq 1 53); do curl -s -o /dev/null --max-time 60 "$base$sleep_path" & pids+=($!); done
sleep 0.5
read -r _ hol_list _ < <(run_wrk "$base/" 3 8)
read -r _ hol_css _ < <(run_wrk "$base/assets/style.css" 3 8)
printf 'GET / p99             %10s ms (target < 50)\n' "$(to_ms "$hol_list")"
printf 'GET style.css p99     %10s ms (target < 50)\n' "$(to_ms "$hol_css")"

echo "# 100 saves (10 at a time) while viewing the list"
(
  seq 1 100 | xargs -P10 -I{} curl -s -o /dev/null -X POST \
    --data-urlencode "name=save {}" --data-urlencode "type=table" --data-urlencode "query=SELECT 1" \
    "$base/reports?action=insert"
) & saver=$!
read -r _ save_p99 _ < <(run_wrk "$base/" 3 8)
wait "$saver"
printf 'GET / p99 with saves  %10s ms (target < 50)\n' "$(to_ms "$save_p99")"

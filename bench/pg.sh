#!/usr/bin/env bash
# Evaluations per second of a one-row and a 128-row table report through the pool (3
# connections), read into values ("SELECT 1", "128 rows", as the JSON form reads them), into
# the text of the table page's cells ("page text", as the page reads them) and not read at
# all ("pool alone", as pgbench treats them), beside pgbench running the same wrapped statements (-M extended -c3), against
# the PostgreSQL named by the PG* variables. Ours and pgbench take turns, round after round,
# so that a change in the machine's load between two measurements touches both sides alike;
# each round prints its figures and the last lines the median ratio over the rounds.
# Beside the ratios, the CPU time per evaluation (per statement for pgbench): of our process
# (user and system), of pgbench itself, and of the whole machine (everything but idle, from
# /proc/stat), each over the process's whole run; and the ceiling: the ratio a pool whose own
# user-space code took no CPU at all would reach (its user time taken off the machine's time
# per evaluation, its system calls and everything else kept). On cores shared with the
# database, that bounds what cutting our code can reach.
# PG_BENCH_SECONDS sets the time of each measurement (default 3), PG_BENCH_ROUNDS the number
# of rounds (default 3), PG_BENCH_THREADS the network threads (default 2), PG_BENCH_CONTEXTS how
# they share I/O contexts ("thread", the default: one each, as the service runs them;
# "shared": one for all).
# Usage: bench/pg.sh BUILD_DIR
set -euo pipefail
build=$(realpath "${1:-build}")
bin="$build/bench/pg_bench"
seconds=${PG_BENCH_SECONDS:-3}
rounds=${PG_BENCH_ROUNDS:-3}
[ -x "$bin" ] || { echo "pg_bench not built in $build"; exit 1; }
export PG_BENCH_CONTEXTS=${PG_BENCH_CONTEXTS:-thread}
echo "# the pool's network threads: ${PG_BENCH_THREADS:-2}, I/O contexts: $PG_BENCH_CONTEXTS"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Runs a command and prints its CPU use: "user-ns system-ns machine-ns", the machine's being
# the busy time of all cores (user, nice, system, irq, softirq) while the command ran. The
# command's output goes to the files given.
cat >"$tmp/cpu.py" <<'PY'
import os, subprocess, sys
def busy_ns():
    with open("/proc/stat") as f:
        for line in f:
            v = line.split()
            if v[0] == "cpu":
                return (int(v[1]) + int(v[2]) + int(v[3]) + int(v[6]) + int(v[7])) * 1e9 / os.sysconf("SC_CLK_TCK")
out, err = sys.argv[1:3]
m0 = busy_ns()
with open(out, "w") as o, open(err, "w") as e:
    p = subprocess.Popen(sys.argv[3:], stdout=o, stderr=e)
    _, status, ru = os.wait4(p.pid, 0)
m1 = busy_ns()
if os.waitstatus_to_exitcode(status) != 0:
    sys.exit(1)
print(f"{ru.ru_utime * 1e9:.0f} {ru.ru_stime * 1e9:.0f} {m1 - m0:.0f}")
PY

# benchmark name -> "evaluations/s user-us system-us machine-us", the CPU per evaluation over
# the process's whole run (warm-ups included; the process prints how many it ran).
ours() {
  local cpu
  cpu=$(python3 "$tmp/cpu.py" "$tmp/ours.json" "$tmp/ours.err" "$bin" --benchmark_filter="^$1(/|$)" \
    --benchmark_min_time="${seconds}" --benchmark_format=json) || { cat "$tmp/ours.err" >&2; exit 1; }
  python3 - "$tmp/ours.json" "$tmp/ours.err" $cpu <<'PY'
import json, re, sys
rate = json.load(open(sys.argv[1]))["benchmarks"][0]["items_per_second"]
n = int(re.search(r"evaluations: (\d+)", open(sys.argv[2]).read()).group(1))
user, sys_, machine = (float(x) / n / 1000 for x in sys.argv[3:6])
print(f"{rate} {user:.2f} {sys_:.2f} {machine:.2f}")
PY
}
# statement file -> "tps user-us system-us machine-us" per statement pgbench ran.
reference() {
  local cpu
  cpu=$(python3 "$tmp/cpu.py" "$tmp/pgbench.out" /dev/null pgbench -n -M extended -c3 -j1 -T "$seconds" -f "$1")
  python3 - "$tmp/pgbench.out" $cpu <<'PY'
import re, sys
text = open(sys.argv[1]).read()
tps = float(re.search(r"^tps = ([0-9.]+)", text, re.M).group(1))
n = int(re.search(r"number of transactions actually processed: (\d+)", text).group(1))
user, sys_, machine = (float(x) / n / 1000 for x in sys.argv[2:5])
print(f"{tps} {user:.2f} {sys_:.2f} {machine:.2f}")
PY
}
echo 'SELECT * FROM ( SELECT 1 ) xs LIMIT 128;' >"$tmp/one.sql"
echo 'SELECT * FROM ( SELECT g, g*2.5, now() FROM generate_series(1,128) g ) xs LIMIT 128;' >"$tmp/rows.sql"

: >"$tmp/rounds"
for round in $(seq 1 "$rounds"); do
  for pair in "BM_EvaluateSelect1:one:SELECT 1" "BM_Evaluate128Rows:rows:128 rows" \
    "BM_TableText128Rows:rows:128 rows, page text" "BM_PoolSelect1:one:SELECT 1, pool alone" \
    "BM_Pool128Rows:rows:128 rows, pool alone"; do
    IFS=: read -r name file label <<<"$pair"
    o=$(ours "$name")
    r=$(reference "$tmp/$file.sql")
    echo "$label|$o|$r" >>"$tmp/rounds"
    python3 - "$label" "$o" "$r" "$round" <<'PY'
import sys
label, o, r, n = sys.argv[1:]
rate, user, sys_, machine = map(float, o.split())
tps, puser, psys, pmachine = map(float, r.split())
print(f"round {n}: {label:>9}: pool {rate:9.0f} evaluations/s, pgbench -M extended -c3 {tps:9.0f} tps, ratio {rate / tps:.2f}x")
ceiling = pmachine / (machine - user) if machine > user else float("nan")
print(f"round {n}: {label:>9}: CPU per evaluation: ours {user:.1f} user + {sys_:.1f} system us, machine {machine:.1f} us; "
      f"per pgbench statement: pgbench {puser:.1f} user + {psys:.1f} system us, machine {pmachine:.1f} us; ceiling {ceiling:.2f}x")
PY
  done
done
python3 - "$tmp/rounds" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    label, o, r = line.strip().split("|")
    rows.setdefault(label, []).append((list(map(float, o.split())), list(map(float, r.split()))))
goals = {"SELECT 1": 0.90, "128 rows": 0.95}
goal = lambda label: f" (goal >= {goals[label]:.2f}x)" if label in goals else ""
med = statistics.median
for label, rs in rows.items():
    print(f"{label:>9}: median ratio {med(o[0] / r[0] for o, r in rs):.2f}x over {len(rs)} rounds{goal(label)}")
for label, rs in rows.items():
    ceilings = [r[3] / (o[3] - o[1]) for o, r in rs if o[3] > o[1]]
    print(f"{label:>9}: median CPU per evaluation: ours {med(o[1] for o, _ in rs):.1f} user + "
          f"{med(o[2] for o, _ in rs):.1f} system us, machine {med(o[3] for o, _ in rs):.1f} us; "
          f"per pgbench statement: pgbench {med(r[1] for _, r in rs):.1f} user + "
          f"{med(r[2] for _, r in rs):.1f} system us, machine "
          f"{med(r[3] for _, r in rs):.1f} us; ceiling (no user-space CPU of ours) "
          f"{med(ceilings) if ceilings else float('nan'):.2f}x")
PY

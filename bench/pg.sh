#!/usr/bin/env bash
# Evaluations per second of a one-row and a 128-row table report through the pool (3
# connections) beside pgbench running the same wrapped statements (-M extended -c3), against
# the PostgreSQL named by the PG* variables. Ours and pgbench take turns, round after round,
# so that a change in the machine's load between two measurements touches both sides alike;
# each round prints its figures and the last line the median ratio over the rounds.
# PG_BENCH_SECONDS sets the time of each measurement (default 3), PG_BENCH_ROUNDS the number
# of rounds (default 3), PG_BENCH_THREADS the network threads (default 2), PG_BENCH_CONTEXTS how
# they share I/O contexts ("shared", the default: one for all; "thread": one each, as the
# service runs them).
# Usage: bench/pg.sh BUILD_DIR
set -euo pipefail
build=$(realpath "${1:-build}")
bin="$build/bench/pg_bench"
seconds=${PG_BENCH_SECONDS:-3}
rounds=${PG_BENCH_ROUNDS:-3}
[ -x "$bin" ] || { echo "pg_bench not built in $build"; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

ours_rate() {  # benchmark name -> evaluations per second
  "$bin" --benchmark_filter="^$1(/|$)" --benchmark_min_time="${seconds}" --benchmark_format=json \
    >"$tmp/ours.json" 2>"$tmp/ours.err" || { cat "$tmp/ours.err" >&2; exit 1; }
  python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["benchmarks"][0]["items_per_second"])' \
    "$tmp/ours.json"
}
pgbench_rate() {  # statement file -> transactions per second
  pgbench -n -M extended -c3 -j1 -T "$seconds" -f "$1" 2>/dev/null |
    sed -n 's/^tps = \([0-9.]*\).*/\1/p' | head -1
}
echo 'SELECT * FROM ( SELECT 1 ) xs LIMIT 128;' >"$tmp/one.sql"
echo 'SELECT * FROM ( SELECT g, g*2.5, now() FROM generate_series(1,128) g ) xs LIMIT 128;' >"$tmp/rows.sql"

: >"$tmp/rounds"
for round in $(seq 1 "$rounds"); do
  for pair in "BM_EvaluateSelect1:one:SELECT 1" "BM_Evaluate128Rows:rows:128 rows"; do
    IFS=: read -r name file label <<<"$pair"
    ours=$(ours_rate "$name")
    ref=$(pgbench_rate "$tmp/$file.sql")
    echo "$label|$ours|$ref" >>"$tmp/rounds"
    python3 -c 'import sys; l, o, r, n = sys.argv[1:]; print(f"round {n}: {l:>9}: pool {float(o):9.0f} evaluations/s, pgbench -M extended -c3 {float(r):9.0f} tps, ratio {float(o) / float(r):.2f}x")' \
      "$label" "$ours" "$ref" "$round"
  done
done
python3 - "$tmp/rounds" <<'PY'
import statistics, sys
ratios = {}
for line in open(sys.argv[1]):
    label, ours, ref = line.strip().split("|")
    ratios.setdefault(label, []).append(float(ours) / float(ref))
goals = {"SELECT 1": 0.90, "128 rows": 0.95}
for label, rs in ratios.items():
    print(f"{label:>9}: median ratio {statistics.median(rs):.2f}x over {len(rs)} rounds (goal >= {goals[label]:.2f}x)")
PY

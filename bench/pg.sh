#!/usr/bin/env bash
# Evaluations per second of a one-row and a 128-row table report through the pool (3
# connections) beside pgbench running the same wrapped statements (-M extended -c3), measured
# in the same run against the PostgreSQL named by the PG* variables. PG_BENCH_SECONDS sets the
# time of each measurement (default 5), PG_BENCH_THREADS the network threads (default 2).
# Usage: bench/pg.sh BUILD_DIR
set -euo pipefail
build=$(realpath "${1:-build}")
bin="$build/bench/pg_bench"
seconds=${PG_BENCH_SECONDS:-5}
[ -x "$bin" ] || { echo "pg_bench not built in $build"; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$bin" --benchmark_min_time="${seconds}" --benchmark_format=json >"$tmp/ours.json" 2>"$tmp/ours.err" || {
  cat "$tmp/ours.err"; exit 1; }

pgbench_rate() {  # statement file -> transactions per second
  pgbench -n -M extended -c3 -j1 -T "$seconds" -f "$1" 2>/dev/null |
    sed -n 's/^tps = \([0-9.]*\).*/\1/p' | head -1
}
echo 'SELECT * FROM ( SELECT 1 ) xs LIMIT 128;' >"$tmp/one.sql"
echo 'SELECT * FROM ( SELECT g, g*2.5, now() FROM generate_series(1,128) g ) xs LIMIT 128;' >"$tmp/rows.sql"
ref_one=$(pgbench_rate "$tmp/one.sql")
ref_rows=$(pgbench_rate "$tmp/rows.sql")

python3 - "$tmp/ours.json" "$ref_one" "$ref_rows" <<'PY'
import json, sys
runs = {b["name"].split("/")[0]: b["items_per_second"] for b in json.load(open(sys.argv[1]))["benchmarks"]}
refs = {"BM_EvaluateSelect1": float(sys.argv[2]), "BM_Evaluate128Rows": float(sys.argv[3])}
labels = {"BM_EvaluateSelect1": "SELECT 1", "BM_Evaluate128Rows": "128 rows"}
for name, ref in refs.items():
    ours = runs[name]
    print(f"{labels[name]:>9}: pool {ours:9.0f} evaluations/s, pgbench -M extended -c3 {ref:9.0f} tps, ratio {ours / ref:.2f}x (goal >= 0.8x)")
PY

#!/usr/bin/env bash
# The key/value store against LMDB, side by side in one run: random gets (one read
# transaction each) and synced single-record inserts; prints the figures and both ratios.
# Usage: bench/kvstore.sh BUILD_DIR
set -euo pipefail
build=$(realpath "${1:-build}")
exe="$build/bench/kvstore_bench"
if [ ! -x "$exe" ]; then
  echo "kvstore: $exe not built (needs Google Benchmark and liblmdb-dev)"; exit 1
fi
work=$(mktemp -d "$build/kvstore-bench.XXXXXX")   # on the build's disk, not a RAM folder
trap 'rm -rf "$work"' EXIT
csv="$work/out.csv"
KVSTORE_BENCH_DIR="$work" "$exe" --benchmark_format=csv >"$csv" 2>"$work/err" || { cat "$work/err"; exit 1; }
# items_per_second (column 7) of the first row whose name starts with $1.
rate() { awk -F, -v n="\"$1" 'index($1, n) == 1 { print $7; exit }' "$csv"; }
kget=$(rate BM_KvstoreGet); lget=$(rate BM_LmdbGet)
kins=$(rate BM_KvstoreInsert); lins=$(rate BM_LmdbInsert)
awk -v kg="$kget" -v lg="$lget" -v ki="$kins" -v li="$lins" 'BEGIN {
  printf "random get, one read transaction each: kvstore %.0f/s, LMDB %.0f/s, ratio %.2f (target >= 1.0)\n", kg, lg, kg / lg
  printf "synced single-record insert commits:   kvstore %.0f/s, LMDB %.0f/s, ratio %.2f (target >= 1.0)\n", ki, li, ki / li
}'

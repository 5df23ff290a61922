#!/usr/bin/env bash
# CPU time per 128-row table result of the steps between the database and the page: decoding
# the delivered values, printing them as page text and HTML-escaping them. A tuning aid with
# no outside reference; the result is fetched once from the PostgreSQL named by the PG*
# variables.
# Usage: bench/decode.sh BUILD_DIR
set -euo pipefail
build=$(realpath "${1:-build}")
bin="$build/bench/decode_bench"
[ -x "$bin" ] || { echo "decode_bench not built in $build"; exit 1; }
"$bin" --benchmark_min_time="${DECODE_BENCH_SECONDS:-1}"

#!/usr/bin/env bash
# The service's own CPU time per report page, for each kind of report page: a 128-row table,
# a progress chart and a ratio chart. With a second build folder, both services run side by
# side against the same database and take turns, page by page and round after round, so that
# a change in the machine's load touches both alike (and the two go first by turns).
# Usage: bench/report_pages.sh BUILD_DIR [OTHER_BUILD_DIR]   (under scripts/with-postgres)
# PAGES_BENCH_SECONDS (default 3) and PAGES_BENCH_ROUNDS (default 3) set the length of a run.
set -euo pipefail
dur=${PAGES_BENCH_SECONDS:-3}
rounds=${PAGES_BENCH_ROUNDS:-3}
builds=()
for b in "${@:-build}"; do builds+=("$(realpath "$b")"); done
command -v wrk >/dev/null || { echo "report_pages: wrk not found" >&2; exit 1; }
[ -n "${PGHOST:-}" ] || { echo "report_pages: run under scripts/with-postgres" >&2; exit 1; }
for b in "${builds[@]}"; do
  [ -x "$b/merovane/merovane" ] || { echo "report_pages: $b/merovane/merovane not built" >&2; exit 1; }
done

source "$(dirname "$0")/lib.bash"

table_query="SELECT g AS n, md5(g::text) AS h, now() AS t FROM generate_series(1, 500) g"
progress_query="SELECT timestamptz '2026-01-01 00:00:00+00' + g * interval '1 hour' AS at, \
g * 1.25 AS done, (g % 7)::float8 / 3 AS rate, g AS n FROM generate_series(1, 500) g"
ratio_query="SELECT 'share ' || g AS label, (g % 11) + 0.5 AS size FROM generate_series(1, 500) g"
kinds=(table progress ratio)

svc_pids=(); svc_paths=()
for i in "${!builds[@]}"; do
  port=$(free_port)
  "${builds[$i]}/merovane/merovane" --store "$work/store$i.db" --pq "application_name=merovane_bench" \
    --listen "127.0.0.1:$port" >"$work/service$i.log" 2>&1 &
  pids+=($!); svc_pids+=($!)
  base="http://127.0.0.1:$port"
  for _ in $(seq 1 200); do curl -fs -o /dev/null "$base/assets/style.css" && break; sleep 0.05; done
  paths=""
  for kind in "${kinds[@]}"; do
    qvar="${kind}_query"
    url=$(curl -s -o /dev/null -w '%{redirect_url}' -X POST --data-urlencode "name=$kind" \
      --data-urlencode "type=$kind" --data-urlencode "query=${!qvar}" "$base/reports?action=insert")
    curl -fs -o /dev/null "$url" || { echo "report_pages: $url fails" >&2; exit 1; }
    paths="$paths $url"
  done
  svc_paths+=("$paths")
done

echo "# wrk -t2 -c64 -d${dur}s per run, $rounds rounds; service CPU (user+system) per page in us"
declare -A samples
for round in $(seq 1 "$rounds"); do
  for k in "${!kinds[@]}"; do
    line="round $round: ${kinds[$k]}"
    # The builds take turns going first: the second of a pair tends to measure higher.
    order=("${!builds[@]}")
    if [ $((round % 2)) = 0 ] && [ ${#builds[@]} = 2 ]; then order=(1 0); fi
    for i in "${order[@]}"; do
      read -ra urls <<< "${svc_paths[$i]}"
      s0=$(cpu_ns "${svc_pids[$i]}")
      n=$(wrk -t2 -c64 -d"$dur"s "${urls[$k]}" 2>/dev/null | awk '/ requests in / {print $1}')
      s1=$(cpu_ns "${svc_pids[$i]}")
      us=$(awk -v ns=$((s1 - s0)) -v n="$n" 'BEGIN { printf "%.1f", ns / n / 1000 }')
      samples[$k,$i]="${samples[$k,$i]:-} $us"
      line="$line  build$i $us us ($n pages)"
    done
    echo "$line"
  done
done
median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR]=$1} END {if (NR % 2) print v[(NR+1)/2]; else printf "%.1f\n", (v[NR/2]+v[NR/2+1])/2}'; }
range() { tr ' ' '\n' | grep . | sort -g | awk 'NR == 1 {lo=$1} {hi=$1} END {printf "%s-%s", lo, hi}'; }
for i in "${!builds[@]}"; do echo "# build$i: ${builds[$i]}"; done
for k in "${!kinds[@]}"; do
  line="${kinds[$k]} page CPU (median, range):"
  for i in "${!builds[@]}"; do
    line="$line  build$i $(echo ${samples[$k,$i]} | median) us ($(echo ${samples[$k,$i]} | range))"
  done
  echo "$line"
done

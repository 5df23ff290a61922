#!/usr/bin/env bash
# merovane-store backup and export of a running service's store file with 1,000 reports, idle
# and during a storm of saves, beside the reference measured in the same run:
#   backup (consistent copy, checked, synced, renamed)  vs cp of the same file followed by sync
#   export (consistent copy in memory, decoded, JSON)   vs the same reference
# and how many attempts the copies needed while saves kept landing.
# Usage: bench/backup.sh BUILD_DIR   (under scripts/with-postgres: needs the PG* variables)
set -euo pipefail
build=$(realpath "${1:-build}")
bin="$build/merovane/merovane"
tool="$build/storetool/merovane-store"
runs=${BACKUP_BENCH_RUNS:-20}
for t in curl python3; do
  command -v "$t" >/dev/null || { echo "backup: $t not found" >&2; exit 1; }
done
[ -x "$bin" ] && [ -x "$tool" ] || { echo "backup: build $bin and $tool first" >&2; exit 1; }
[ -n "${PGHOST:-}" ] || { echo "backup: run under scripts/with-postgres" >&2; exit 1; }

source "$(dirname "$0")/lib.bash"

# 1,000 reports with queries of 200 to 2,000 bytes, imported before the service starts.
python3 - "$work/reports.json" <<'EOF'
import json, random, sys
random.seed(1)
reports = [{"name": f"report {i:04d}", "type": random.choice(["table", "progress", "ratio"]),
            "query": "SELECT 1 AS n -- " + "x" * random.randint(200, 2000)} for i in range(1000)]
json.dump(reports, open(sys.argv[1], "w"))
EOF
"$tool" import "$work/store.db" "$work/reports.json" >/dev/null

port=$(free_port)
"$bin" --store "$work/store.db" --pq "application_name=merovane_bench" --listen "127.0.0.1:$port" \
  >"$work/service.log" 2>&1 &
pids+=($!)
base="http://127.0.0.1:$port"
for _ in $(seq 1 200); do curl -fs -o /dev/null "$base/assets/style.css" && break; sleep 0.05; done

now_us() { echo $(( $(date +%s%N) / 1000 )); }
# median_ms COMMAND...: runs it $runs times, prints the median wall time in milliseconds.
median_ms() {
  local times=() t0
  for _ in $(seq 1 "$runs"); do
    t0=$(now_us)
    "$@" >>"$work/out.txt"
    times+=($(( $(now_us) - t0 )))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.2f", a[int((NR+1)/2)]/1000}'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {print a / b}'; }
reference() { cp "$work/store.db" "$work/cp.db" && sync "$work/cp.db"; }
backup() { "$tool" backup "$work/store.db" "$work/copy.db"; }
export_json() { "$tool" export "$work/store.db" >"$work/export.json"; }

size=$(stat -c %s "$work/store.db")
echo "store file: $((size / 1024)) KiB, 1000 reports; median of $runs runs"
ref=$(median_ms reference)
b=$(median_ms backup)
e=$(median_ms export_json)
printf '%-34s %9s ms\n' "cp + sync (reference)" "$ref"
printf '%-34s %9s ms   %.2fx reference\n' "backup, idle service" "$b" "$(ratio "$b" "$ref")"
printf '%-34s %9s ms   %.2fx reference\n' "export, idle service" "$e" "$(ratio "$e" "$ref")"

# A storm: two clients change reports as fast as the service saves them.
storm() {
  local i=0
  while :; do
    curl -s -o /dev/null -X POST --data-urlencode "type=table" \
      --data-urlencode "query=SELECT $i -- $(head -c $((RANDOM % 1500)) /dev/zero | tr '\0' y)" \
      "$base/reports/$1?action=update" || true
    i=$((i + 1))
  done
}
ids=($(curl -s "$base/" | grep -o 'href="/reports/[0-9a-f]*"' | sed 's/.*reports\///; s/"//' || true))
[ "${#ids[@]}" -ge 2 ] || { echo "backup: no reports listed" >&2; exit 1; }
for id in "${ids[@]:0:2}"; do storm "$id" & pids+=($!); done
sleep 1
: >"$work/out.txt"
commits_before=$("$tool" backup "$work/store.db" "$work/copy.db" | sed 's/backup: transaction \([0-9]*\).*/\1/')
b=$(median_ms backup)
e=$(median_ms export_json)
commits_after=$("$tool" backup "$work/store.db" "$work/copy.db" | sed 's/backup: transaction \([0-9]*\).*/\1/')
printf '%-34s %9s ms   %.2fx reference\n' "backup, during saves" "$b" "$(ratio "$b" "$ref")"
printf '%-34s %9s ms   %.2fx reference\n' "export, during saves" "$e" "$(ratio "$e" "$ref")"
restarted=$(grep -c 'attempts)' "$work/out.txt" || true)
most=$(grep -o '([0-9]* attempts)' "$work/out.txt" | tr -dc '0-9\n' | sort -n | tail -1)
echo "saves during the copies: $((commits_after - commits_before)) commits;" \
  "backups that started over: $restarted of $runs (most attempts: ${most:-1})"
"$tool" check "$work/copy.db" >/dev/null && echo "last copy: check ok"

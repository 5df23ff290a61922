# Shared by the benchmark scripts: a work folder removed on exit together with the background
# processes listed in pids, and a free loopback port. Source it after `set -euo pipefail`.
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  # nginx removes its pid file as it stops, which the kill above may have started.
  local ngx
  ngx=$(cat "$work/nginx.pid" 2>/dev/null || true)
  [ -n "$ngx" ] && kill "$ngx" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

# CPU time (user + system, in nanoseconds) that the given processes have used so far, all
# their threads included; a thread that ended before the call is not counted, which suits
# long-lived server threads and database backends. A thread that ends while it is read is
# skipped quietly.
cpu_ns() {
  local p t total=0 used
  for p in "$@"; do
    for t in /proc/"$p"/task/*/schedstat; do
      { read -r used _ < "$t"; } 2>/dev/null || continue
      total=$((total + used))
    done
  done
  echo "$total"
}

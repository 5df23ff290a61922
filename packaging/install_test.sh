#!/usr/bin/env bash
# Installs the build tree into temporary folders for a few prefixes and checks what lands where
# (paths, modes, the unit's paths for that prefix, nothing else installed): the manual pages,
# the copyright file, the README with working links to the pictures it shows, the changelog
# signed by the maintainer of the environment (or the placeholder); that a second install
# keeps an edited configuration file and gives the same changelog; then runs the installed executables from
# elsewhere: the service serves its pages and a report against the test database (PG*
# variables), and after it is killed the store tool finds the store file it wrote sound.
#   install_test.sh BUILD_DIR SOURCE_DIR   (CMAKE names the cmake to use)
set -euo pipefail
build=$1
src=$2
cmake=${CMAKE:-cmake}
for tool in "$cmake" curl stat find grep; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing" >&2; exit 1; }
done

tmp=$(mktemp -d)
server=""
cleanup() {
  if [ -n "$server" ]; then kill -KILL "$server" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

install_into() {  # DESTDIR PREFIX [VAR=VALUE...]: the environment's maintainer, if any
  local dest=$1 prefix=$2
  shift 2
  env -u MAINTAINER -u DEBFULLNAME -u DEBEMAIL "$@" DESTDIR="$dest" "$cmake" --install "$build" --prefix "$prefix" \
    >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log" >&2; fail "cmake --install --prefix $prefix failed"; }
}

# The line of the unit file that starts with KEY=, the key left off; fails unless there is
# exactly one.
unit_value() {  # UNIT KEY
  local lines
  lines=$(grep "^$2=" "$1" || true)
  [ "$(printf '%s' "$lines" | grep -c .)" = 1 ] || fail "$1: expected one $2= line, got: $lines"
  printf '%s\n' "${lines#"$2="}"
}

# prefix | where the executables go | where the configuration file goes (relative to DESTDIR) |
# the maintainer in the environment, if any. The trailing slash of the last prefix must make no
# difference. Only prefix /usr gets lintian's override, where lintian looks for it.
maintainer="Install Test <install-test@example.org>"
placeholder="Unknown Maintainer <maintainer@localhost>"
cases=(
  "/usr|usr/bin|etc/default/merovane|$maintainer"
  "/opt/merovane|opt/merovane/bin|opt/merovane/etc/default/merovane|"
  "/usr/local/|usr/local/bin|usr/local/etc/default/merovane|"
)
for c in "${cases[@]}"; do
  IFS='|' read -r prefix bindir config signer <<<"$c"
  p=${prefix%/}
  root="$tmp/root$(printf '%s' "$p" | tr / _)"
  if [ -n "$signer" ]; then install_into "$root" "$prefix" MAINTAINER="$signer"; else install_into "$root" "$prefix"; fi
  unit="$p/lib/systemd/system/merovane.service"
  docdir="$p/share/doc/merovane"
  doc="$docdir/README.md"
  man8="$p/share/man/man8"

  # Exactly these files, with these modes.
  expected=("755 /$bindir/merovane" "755 /$bindir/merovane-store" "644 $unit" "600 /$config"
    "644 $doc" "644 $docdir/copyright" "644 $docdir/changelog.gz"
    "644 $man8/merovane.8.gz" "644 $man8/merovane-store.8.gz")
  for png in "$src"/docs/*.png; do expected+=("644 $docdir/docs/$(basename "$png")"); done
  if [ "$p" = /usr ]; then expected+=("644 /usr/share/lintian/overrides/merovane"); fi
  expected=$(printf '%s\n' "${expected[@]}" | sort)
  actual=$(cd "$root" && find . -type f -printf '%m /%P\n' | sort)
  [ "$actual" = "$expected" ] ||
    fail "prefix $prefix: installed files differ"$'\n'"expected:"$'\n'"$expected"$'\n'"got:"$'\n'"$actual"
  cmp -s "$root$doc" "$src/README.md" || fail "prefix $prefix: installed README differs from the source"
  cmp -s "$root$docdir/copyright" "$src/packaging/copyright" ||
    fail "prefix $prefix: installed copyright file differs from the source"
  for page in merovane.8.gz merovane-store.8.gz; do
    cmp -s "$root$man8/$page" "$build/packaging/$page" || fail "prefix $prefix: installed $page differs from the build's"
  done
  # Every relative link and picture of the installed README leads to an installed file.
  links=$(grep -oE '\]\([^)#][^)]*\)' "$root$doc" | sed -E 's/^\]\(//; s/\)$//' | grep -vE '^[a-z]+:' | sort -u)
  [ -n "$links" ] || fail "prefix $prefix: the README links to no file; the check cannot be right"
  for link in $links; do
    [ -f "$root$docdir/$link" ] || fail "prefix $prefix: the installed README links to $link, which is not installed"
  done
  # The changelog names the maintainer of the environment, or the placeholder and says so.
  trailer=$(gzip -dc "$root$docdir/changelog.gz" | grep -m 1 '^ -- ')
  case "$trailer" in " -- ${signer:-$placeholder}  "*) ;; *) fail "prefix $prefix: changelog signed '$trailer'" ;; esac
  notes=$(grep -c "no maintainer given" "$tmp/install.log" || true)
  [ "$notes" = "$([ -n "$signer" ] && echo 0 || echo 1)" ] || fail "prefix $prefix: $notes notes about the maintainer"

  # The unit names the installed files of this prefix.
  exec_start=$(unit_value "$root$unit" ExecStart)
  [ "$exec_start" = "/$bindir/merovane --store=%S/merovane/reports.db --pq=\${MEROVANE_PQ} --listen=\${MEROVANE_LISTEN} \$MEROVANE_OPTIONS" ] ||
    fail "prefix $prefix: ExecStart=$exec_start"
  env_file=$(unit_value "$root$unit" EnvironmentFile)
  [ "$env_file" = "-/$config" ] || fail "prefix $prefix: EnvironmentFile=$env_file"
  documentation=$(unit_value "$root$unit" Documentation)
  [ "$documentation" = "man:merovane(8) file://$doc" ] || fail "prefix $prefix: Documentation=$documentation"
  if grep -n '@[A-Z_]*@' "$root$unit"; then fail "prefix $prefix: unit has unreplaced placeholders"; fi
done

# An install over an existing one keeps the operator's configuration and renews the rest.
root="$tmp/root_usr"
echo 'MEROVANE_LISTEN=127.0.0.1:8080' >>"$root/etc/default/merovane"
edited=$(cat "$root/etc/default/merovane")
echo '# stale' >>"$root/usr/lib/systemd/system/merovane.service"
cp "$root/usr/share/doc/merovane/changelog.gz" "$tmp/changelog-first.gz"
install_into "$root" /usr MAINTAINER="$maintainer"
[ "$(cat "$root/etc/default/merovane")" = "$edited" ] || fail "reinstall replaced the edited configuration"
cmp -s "$root/usr/share/doc/merovane/changelog.gz" "$tmp/changelog-first.gz" ||
  fail "the same sources and maintainer gave another changelog.gz"
if grep -q stale "$root/usr/lib/systemd/system/merovane.service"; then
  fail "reinstall did not renew the unit"
fi

# A relative prefix cannot be named in the unit: refused before anything is installed.
if (cd "$tmp" && DESTDIR="$tmp/relative" "$cmake" --install "$build" --prefix rel >"$tmp/rel.log" 2>&1); then
  fail "an install with a relative prefix succeeded"
fi
grep -q "must be an absolute path" "$tmp/rel.log" || { cat "$tmp/rel.log" >&2; fail "no reason given for the refused prefix"; }
if [ -e "$tmp/relative" ] || [ -e "$tmp/rel" ]; then fail "the refused install left files behind"; fi

# Run what was installed for /usr, from a folder that is not the build tree.
bin="$root/usr/bin"
mkdir "$tmp/run"
cd "$tmp/run"
store="$tmp/run/reports.db"
# The listening port: a random one, another one when that is in use (exit status 5).
for _ in $(seq 1 20); do
  port=$((20000 + RANDOM % 20000))
  : >"$tmp/out.log"
  # The connection comes from the PG* variables; --pq must still be non-empty.
  "$bin/merovane" --store "$store" --pq "connect_timeout=5" --listen "127.0.0.1:$port" \
    >"$tmp/out.log" 2>&1 &
  server=$!
  status=""
  for _ in $(seq 1 600); do
    if grep -q "Start serving" "$tmp/out.log"; then break; fi
    if ! kill -0 "$server" 2>/dev/null; then
      wait "$server" && status=0 || status=$?
      break
    fi
    sleep 0.1
  done
  if [ -z "$status" ]; then break; fi
  server=""
  [ "$status" = 5 ] || { cat "$tmp/out.log" >&2; fail "installed merovane stopped with status $status"; }
done
[ -n "$server" ] || fail "no free port found"
grep -q "Start serving" "$tmp/out.log" || { cat "$tmp/out.log" >&2; fail "installed merovane did not start serving"; }

base="http://127.0.0.1:$port"
fetch() {  # PATH -> body in $tmp/body, prints "status content-type"
  curl -sS --max-time 60 -o "$tmp/body" -w '%{http_code} %{content_type}' "$base$1"
}
read -r code type <<<"$(fetch /)"
[ "$code" = 200 ] || fail "GET / answered $code"
grep -q "<title>Merovane | Business Intelligence</title>" "$tmp/body" || fail "GET / is not the report list"
read -r code type <<<"$(fetch /assets/style.css)"
[ "$code" = 200 ] || fail "GET /assets/style.css answered $code"
case "$type" in text/css*) ;; *) fail "style sheet served as '$type'" ;; esac
[ -s "$tmp/body" ] || fail "empty style sheet"

# A report saved into the store and run against the database.
location=$(curl -sS --max-time 60 -o /dev/null -w '%{http_code} %{redirect_url}' \
  --data-urlencode name=installed --data-urlencode type=table \
  --data-urlencode "query=SELECT 'probe-' || 6 * 7 AS answer" "$base/reports?action=insert")
read -r code target <<<"$location"
[ "$code" = 303 ] || fail "saving a report answered $code"
case "$target" in "$base/reports/"*) ;; *) fail "saving a report led to '$target'" ;; esac
read -r code type <<<"$(fetch "${target#"$base"}")"
[ "$code" = 200 ] || fail "the report page answered $code"
grep -q "probe-42" "$tmp/body" || fail "the report page lacks the query's result"

# Killed as systemd stops it; the store file stays sound.
kill -KILL "$server"
wait "$server" 2>/dev/null || true
server=""
"$bin/merovane-store" check "$store" >"$tmp/check.log" 2>&1 ||
  { cat "$tmp/check.log" >&2; fail "merovane-store check found the store file unsound"; }
echo "ok: installed files for ${#cases[@]} prefixes; installed service served and its store checks"

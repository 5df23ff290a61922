#!/usr/bin/env bash
# Builds the Debian package from the build tree, as `make deb` does but into a temporary
# folder, and checks it: control fields, dependencies (every shared library the executables
# load comes from a package in Depends), contents with owners and modes, the conffile, no
# maintainer scripts, the unit's paths; then unpacks it and runs the stripped executable.
#   deb_test.sh BUILD_DIR VERSION   (CPACK names the cpack to use)
set -euo pipefail
build=$1
version=$2
cpack=${CPACK:-cpack}
for tool in "$cpack" dpkg-deb dpkg-shlibdeps dpkg file readelf ldconfig tar; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing" >&2; exit 1; }
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$cpack" --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log" >&2; fail "cpack failed"; }
deb="$tmp/out/merovane_${version}_amd64.deb"
[ -f "$deb" ] || { ls -l "$tmp/out" >&2; fail "no $(basename "$deb")"; }
dpkg-deb --info "$deb"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = merovane ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = amd64 ] || fail "Architecture: $(field Architecture)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"

# The package names in Depends, without versions or alternatives.
depends=$(field Depends | tr ',|' '\n' | sed -E 's/\(.*\)//; s/^ +//; s/ +$//' | grep . | sort -u)
for p in libc6 libpq5 tzdata; do
  grep -qx "$p" <<<"$depends" || fail "Depends lacks $p: $(field Depends)"
done
recommends=$(field Recommends)
[ "$recommends" = media-types ] || fail "Recommends: $recommends"

# Contents: exactly these files and symlinks, owned by root, with these modes.
dpkg-deb --contents "$deb" >"$tmp/contents"
files=$(awk '$1 !~ /^d/ {print $1, $2, $6}' "$tmp/contents" | sort)
expected=$(printf '%s\n' \
  "-rw------- root/root ./etc/default/merovane" \
  "-rwxr-xr-x root/root ./usr/bin/merovane" \
  "-rwxr-xr-x root/root ./usr/bin/merovane-store" \
  "-rw-r--r-- root/root ./usr/lib/systemd/system/merovane.service" \
  "-rw-r--r-- root/root ./usr/share/doc/merovane/README.md" \
  "-rw-r--r-- root/root ./usr/share/doc/merovane/copyright" | sort)
[ "$files" = "$expected" ] ||
  fail "package contents differ"$'\n'"expected:"$'\n'"$expected"$'\n'"got:"$'\n'"$(cat "$tmp/contents")"

# Control archive: no maintainer scripts; the configuration file is a conffile.
mkdir "$tmp/control"
dpkg-deb --control "$deb" "$tmp/control"
control_files=$(find "$tmp/control" -mindepth 1 -printf "%P\n" | sort | tr '\n' ' ')
[ "$control_files" = "conffiles control md5sums " ] || fail "control archive holds: $control_files"
[ "$(cat "$tmp/control/conffiles")" = /etc/default/merovane ] ||
  fail "conffiles: $(cat "$tmp/control/conffiles")"

# Unpacked: the unit names the packaged executable; the executables are stripped and run.
dpkg-deb -x "$deb" "$tmp/root"
grep -qx 'ExecStart=/usr/bin/merovane --store=%S/merovane/reports.db .*' \
  "$tmp/root/usr/lib/systemd/system/merovane.service" || fail "the unit does not start /usr/bin/merovane"
grep -qx 'EnvironmentFile=-/etc/default/merovane' "$tmp/root/usr/lib/systemd/system/merovane.service" ||
  fail "the unit does not read /etc/default/merovane"
for exe in merovane merovane-store; do
  desc=$(file -b "$tmp/root/usr/bin/$exe")
  case "$desc" in *ELF*", stripped"*) ;; *) fail "$exe is not a stripped executable: $desc" ;; esac
  # Each shared library it needs is found on this system in a package that Depends names.
  for soname in $(readelf -d "$tmp/root/usr/bin/$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    # awk reads to the end: stopping early would kill ldconfig with SIGPIPE, which pipefail
    # turns into a failed assignment.
    path=$(ldconfig -p | awk -v s="$soname" '$1 == s && /x86-64/ && !found {print $NF; found = 1}')
    [ -n "$path" ] || fail "$exe needs $soname, which is not on this system"
    owner=""
    for candidate in "$path" "$(realpath "$path")" "${path#/usr}" "/usr${path}"; do
      owner=$(dpkg -S "$candidate" 2>/dev/null | awk -F: 'NR == 1 {print $1}') && [ -n "$owner" ] && break
    done
    [ -n "$owner" ] || fail "no package owns $path ($soname)"
    grep -qx "$owner" <<<"$depends" || fail "$exe needs $soname of $owner, not in Depends: $(field Depends)"
  done
done
cd "$tmp"
status=0
"$tmp/root/usr/bin/merovane" --help >"$tmp/help.out" 2>"$tmp/help.err" || status=$?
[ "$status" = 2 ] || fail "merovane --help exited with $status"
grep -q -- "--store" "$tmp/help.err" || fail "merovane --help printed no usage text: $(cat "$tmp/help.err")"
echo "ok: package $(basename "$deb") checked"

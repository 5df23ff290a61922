#!/usr/bin/env bash
# Checks the service unit as installed for prefix /usr with systemd's offline tools: a root
# folder holds the install and a copy of this system's units (for the targets the unit
# refers to). `systemd-analyze verify` must accept it without a word; a broken copy shows
# that it would say something. Then prints the offline security assessment.
#   unit_test.sh BUILD_DIR   (CMAKE names the cmake to use)
set -euo pipefail
build=$1
cmake=${CMAKE:-cmake}
for tool in "$cmake" systemd-analyze; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing" >&2; exit 1; }
done
system_units=/lib/systemd/system
[ -f "$system_units/multi-user.target" ] || { echo "FAIL: no systemd units in $system_units" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

root="$tmp/root"
DESTDIR="$root" "$cmake" --install "$build" --prefix /usr >"$tmp/install.log" 2>&1 ||
  { cat "$tmp/install.log" >&2; fail "cmake --install failed"; }
# The system's units go to /lib/systemd/system of the root; the installed unit stays alone
# in /usr/lib/systemd/system, and no merovane unit of this machine may stand in for it.
mkdir -p "$root/lib/systemd"
cp -a "$system_units" "$root/lib/systemd/system"
rm -f "$root"/lib/systemd/system/merovane*

verify() {  # UNIT -> its messages in $tmp/verify.log; returns verify's status
  (cd "$tmp" && systemd-analyze verify --man=no --root="$root" "$1") >"$tmp/verify.log" 2>&1
}

# The check must be able to fail: a copy with an unknown setting draws a warning.
broken="$root/etc/systemd/system/merovane-broken.service"
mkdir -p "$(dirname "$broken")"
sed 's/^\[Service\]$/[Service]\nNoSuchSetting=yes/' "$root/usr/lib/systemd/system/merovane.service" >"$broken"
verify merovane-broken.service || true
grep -q "NoSuchSetting" "$tmp/verify.log" ||
  { cat "$tmp/verify.log" >&2; fail "verify did not report the unknown setting of the broken copy"; }
rm "$broken"

status=0
verify merovane.service || status=$?
if [ "$status" != 0 ] || [ -s "$tmp/verify.log" ]; then
  cat "$tmp/verify.log" >&2
  fail "systemd-analyze verify: status $status, output above"
fi

# The sandbox's exposure score, for the log: the command must succeed (its default threshold
# fails only the most exposed units).
(cd "$tmp" && systemd-analyze security --offline=yes --root="$root" merovane.service) >"$tmp/security.log" 2>&1 ||
  { cat "$tmp/security.log" >&2; fail "systemd-analyze security failed"; }
grep "Overall exposure level" "$tmp/security.log" || fail "no exposure level in: $(cat "$tmp/security.log")"
echo "ok: unit verified"

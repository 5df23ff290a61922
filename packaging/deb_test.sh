#!/usr/bin/env bash
# Builds the Debian package from the build tree, as `make deb` does but into a temporary
# folder, with a maintainer set as a packager would, and checks it: control fields (the
# maintainer, the description's width), dependencies (every shared library the executables
# load comes from a package in Depends), contents with owners and modes, the conffile, no
# maintainer scripts, the unit's paths, the changelog (Debian's format, made from
# CHANGELOG.md, compressed reproducibly); lintian reports nothing but the overridden mode of
# the configuration file. Then unpacks it and runs the stripped executable. Also: how the
# maintainer is taken from the environment, and a package built without one.
#   deb_test.sh BUILD_DIR VERSION SOURCE_DIR   (CPACK and CMAKE name the cpack and cmake to use)
set -euo pipefail
build=$1
version=$2
src=$3
cpack=${CPACK:-cpack}
cmake=${CMAKE:-cmake}
for tool in "$cpack" "$cmake" dpkg-deb dpkg-shlibdeps dpkg dpkg-parsechangelog file readelf ldconfig tar \
  gzip lintian; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing" >&2; exit 1; }
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# ---- the maintainer, from the environment --------------------------------------------------

# The maintainer that maintainer.cmake works out from an environment, or "fatal" when it
# refuses it; the note it gives is in $tmp/maintainer.note.
maintainer_from() {  # VAR=VALUE...
  local script="$tmp/maintainer.cmake"
  printf '%s\n' "include(\"$src/packaging/maintainer.cmake\")" \
    'merovane_maintainer(m note)' 'file(WRITE "${OUT}" "${m}")' 'file(WRITE "${OUT}.note" "${note}")' >"$script"
  rm -f "$tmp/maintainer.out" "$tmp/maintainer.out.note"
  if env -u MAINTAINER -u DEBFULLNAME -u DEBEMAIL "$@" "$cmake" -DOUT="$tmp/maintainer.out" -P "$script" \
    >/dev/null 2>&1; then
    cat "$tmp/maintainer.out"
    cp "$tmp/maintainer.out.note" "$tmp/maintainer.note"
  else
    echo fatal
  fi
}
placeholder="Unknown Maintainer <maintainer@localhost>"
maintainer_cases=(
  "|$placeholder"
  "DEBFULLNAME=Ann Example|DEBEMAIL=ann@example.org|Ann Example <ann@example.org>"
  "DEBEMAIL=Ann Example <ann@example.org>|Ann Example <ann@example.org>"
  "DEBFULLNAME=Bo Other|DEBEMAIL=Ann Example <ann@example.org>|Bo Other <ann@example.org>"
  "MAINTAINER=Cy Override <cy@example.net>|DEBFULLNAME=Ann Example|DEBEMAIL=ann@example.org|Cy Override <cy@example.net>"
  "DEBFULLNAME=Ann Example|$placeholder"
  "DEBEMAIL=ann@example.org|$placeholder"
  "MAINTAINER=no address|fatal"
  "DEBEMAIL=not an address|fatal"
)
for c in "${maintainer_cases[@]}"; do
  IFS='|' read -r -a parts <<<"$c"
  expected=${parts[-1]}
  unset 'parts[-1]'
  [ -n "${parts[0]:-}" ] || parts=()
  got=$(maintainer_from "${parts[@]}")
  [ "$got" = "$expected" ] || fail "maintainer from ${parts[*]:-nothing}: got '$got', expected '$expected'"
  if [ "$got" = "$placeholder" ]; then
    grep -q "no maintainer given" "$tmp/maintainer.note" || fail "no note for the placeholder (${parts[*]:-nothing})"
  elif [ "$got" != fatal ] && [ -s "$tmp/maintainer.note" ]; then
    fail "a note although the maintainer is known: $(cat "$tmp/maintainer.note")"
  fi
done

# ---- the package, with a maintainer ----------------------------------------------------------------

maintainer_name="Packaging Test"
maintainer_email="packaging-test@example.org"
maintainer="$maintainer_name <$maintainer_email>"
env -u MAINTAINER DEBFULLNAME="$maintainer_name" DEBEMAIL="$maintainer_email" \
  "$cpack" --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log" >&2; fail "cpack failed"; }
if grep -q "no maintainer given" "$tmp/cpack.log"; then fail "cpack used the placeholder although a maintainer is set"; fi
deb="$tmp/out/merovane_${version}_amd64.deb"
[ -f "$deb" ] || { ls -l "$tmp/out" >&2; fail "no $(basename "$deb")"; }
dpkg-deb --info "$deb"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = merovane ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = amd64 ] || fail "Architecture: $(field Architecture)"
[ "$(field Maintainer)" = "$maintainer" ] || fail "Maintainer: $(field Maintainer)"
[ -n "$(field Description)" ] || fail "no Description"
# The extended description: at least two lines, none wider than 80 columns.
long=$(field Description | awk 'NR > 1 && length($0) > 80')
[ -z "$long" ] || fail "description lines wider than 80 columns:"$'\n'"$long"
[ "$(field Description | wc -l)" -ge 3 ] || fail "no extended description: $(field Description)"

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
pictures=()
for png in "$src"/docs/*.png; do
  pictures+=("-rw-r--r-- root/root ./usr/share/doc/merovane/docs/$(basename "$png")")
done
expected=$(printf '%s\n' \
  "-rw------- root/root ./etc/default/merovane" \
  "-rwxr-xr-x root/root ./usr/bin/merovane" \
  "-rwxr-xr-x root/root ./usr/bin/merovane-store" \
  "-rw-r--r-- root/root ./usr/lib/systemd/system/merovane.service" \
  "-rw-r--r-- root/root ./usr/share/doc/merovane/README.md" \
  "-rw-r--r-- root/root ./usr/share/doc/merovane/changelog.gz" \
  "-rw-r--r-- root/root ./usr/share/doc/merovane/copyright" \
  "${pictures[@]}" \
  "-rw-r--r-- root/root ./usr/share/lintian/overrides/merovane" \
  "-rw-r--r-- root/root ./usr/share/man/man8/merovane-store.8.gz" \
  "-rw-r--r-- root/root ./usr/share/man/man8/merovane.8.gz" | sort)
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

# The changelog: Debian's format for this version, signed by the maintainer, with the entries
# of CHANGELOG.md; gzip at its highest level, with neither a name nor a time stamp in the
# header (lintian and reproducible builds ask for both).
changelog="$tmp/root/usr/share/doc/merovane/changelog.gz"
gzip -dc "$changelog" >"$tmp/changelog"
parsed() { dpkg-parsechangelog -l "$tmp/changelog" -S "$1"; }
[ "$(parsed Source)" = merovane ] || fail "changelog: Source $(parsed Source)"
[ "$(parsed Version)" = "$version" ] || fail "changelog: Version $(parsed Version)"
[ "$(parsed Maintainer)" = "$maintainer" ] || fail "changelog: Maintainer $(parsed Maintainer)"
release_date=$(sed -nE "s/^## \[$version\] - ([0-9-]+)$/\1/p" "$src/CHANGELOG.md")
[ -n "$release_date" ] || fail "CHANGELOG.md has no release $version"
[ "$(date -u -d "$(parsed Date)" +%F)" = "$release_date" ] ||
  fail "changelog: Date $(parsed Date), CHANGELOG.md says $release_date"
# Each item of the release's first section starts a "- " line of the changelog.
first_item=$(awk -v v="## [$version]" 'index($0, v) == 1 { on = 1; next } on && /^- / { print; exit }' "$src/CHANGELOG.md")
first_words=$(sed -E 's/^- //; s/`//g' <<<"$first_item" | cut -d' ' -f1-4)
grep -qF -- "    - $first_words" "$tmp/changelog" ||
  fail "changelog lacks the first item of CHANGELOG.md ($first_words): $(head -n 8 "$tmp/changelog")"
long=$(awk 'length($0) > 80' "$tmp/changelog")
[ -z "$long" ] || fail "changelog lines wider than 80 columns: $long"
header=$(od -An -tx1 -N10 "$changelog" | tr -d ' \n')
# 1f8b: gzip; 08: deflate; 00: no name or other fields; 00000000: no time; 02: highest level.
[ "${header:0:18}" = "1f8b08000000000002" ] || fail "changelog.gz header $header: not gzip -9n"
gzip -9n <"$tmp/changelog" | cmp -s - "$changelog" || fail "changelog.gz differs from gzip -9n of its text"

# The manual pages are those of the build.
for page in merovane.8.gz merovane-store.8.gz; do
  cmp -s "$tmp/root/usr/share/man/man8/$page" "$build/packaging/$page" || fail "packaged $page differs from the build's"
done

# lintian: no error and no warning, and the overridden tag still needed (shown as "O:", with
# the override's reason as "N:" lines). The info and pedantic tags are shown for the log but do
# not fail the test: they ask for hardening flags and section stripping in every build and for
# an init.d script, none of which this package takes on.
lintian_out="$tmp/lintian.out"
status=0
lintian --display-level '>=pedantic' --display-experimental --show-overrides --tag-display-limit 0 \
  --fail-on error,warning "$deb" >"$lintian_out" 2>"$tmp/lintian.err" || status=$?
cat "$lintian_out"
override="O: merovane: non-standard-file-perm 0600 != 0644 [etc/default/merovane]"
others=$(grep -vxF -- "$override" "$lintian_out" | grep -vE '^(N|I|P|X): ' || true)
# Status 2 is lintian's "tags found", which a shown override counts as; 1 is a failure of its own.
{ [ "$status" = 0 ] || [ "$status" = 2 ]; } && [ -z "$others" ] ||
  fail "lintian (status $status) reports more than the override:"$'\n'"$others"$'\n'"$(cat "$tmp/lintian.err")"
grep -qxF -- "$override" "$lintian_out" || fail "lintian no longer needs the override; its output: $(cat "$lintian_out")"
grep -q '^N: .*may hold the database password' "$lintian_out" || fail "lintian shows no reason for the override"
# Nothing about the files this package adds for Debian: the copyright file, the changelog and
# the manual pages draw no tag of any severity.
about_docs=$(grep -E 'copyright|changelog|manpage|manual-page|usr/share/man/' "$lintian_out" || true)
[ -z "$about_docs" ] || fail "lintian reports on the documents:"$'\n'"$about_docs"
# lintian's standard error holds nothing but its warning about running as root.
errors=$(grep -v 'running with root privileges' "$tmp/lintian.err" || true)
[ -z "$errors" ] || fail "lintian complained: $errors"

# ---- the package, without a maintainer: built all the same, with one line saying so --------------

env -u MAINTAINER -u DEBFULLNAME -u DEBEMAIL \
  "$cpack" --config "$build/CPackConfig.cmake" -B "$tmp/out-anon" >"$tmp/cpack-anon.log" 2>&1 ||
  { cat "$tmp/cpack-anon.log" >&2; fail "cpack without a maintainer failed"; }
anon="$tmp/out-anon/merovane_${version}_amd64.deb"
[ "$(dpkg-deb -f "$anon" Maintainer)" = "$placeholder" ] || fail "Maintainer without one set: $(dpkg-deb -f "$anon" Maintainer)"
[ "$(grep -c "no maintainer given" "$tmp/cpack-anon.log")" = 1 ] ||
  fail "cpack without a maintainer did not say so in one line: $(cat "$tmp/cpack-anon.log")"

cd "$tmp"
status=0
"$tmp/root/usr/bin/merovane" --help >"$tmp/help.out" 2>"$tmp/help.err" || status=$?
[ "$status" = 2 ] || fail "merovane --help exited with $status"
grep -q -- "--store" "$tmp/help.err" || fail "merovane --help printed no usage text: $(cat "$tmp/help.err")"
echo "ok: package $(basename "$deb") checked"

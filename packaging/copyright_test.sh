#!/usr/bin/env bash
# Checks packaging/copyright against what the executables are made of. As lintian checks a
# source package's machine-readable copyright file: every Files paragraph has Copyright and
# License, every license it names has one stand-alone License paragraph, none is unused, and
# every pattern of the source tree matches a file in it. Then against the build: the code that
# the compiler took from other packages' headers (Ninja's record of each object's headers) is
# covered, that is every header of a package whose library the executables do not load (a
# header-only library such as Boost.Beast) is matched by one of the file's absolute patterns,
# and every absolute pattern matches such a header.
#   copyright_test.sh BUILD_DIR SOURCE_DIR EXECUTABLE...
set -euo pipefail
build=$1
src=$2
shift 2
executables=("$@")
for tool in ninja dpkg dpkg-query readelf ldconfig realpath awk; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing" >&2; exit 1; }
done
[ -f "$build/build.ninja" ] || { echo "FAIL: $build is not a Ninja build tree" >&2; exit 1; }

tmp=$(mktemp -d)
trap '[ -n "${KEEP_TMP:-}" ] || rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
copyright="$src/packaging/copyright"

# ---- the file's form -------------------------------------------------------------------------------

# One line per paragraph field that matters: "N<tab>FIELD<tab>VALUE" (N the paragraph's number,
# continuation lines of Files joined by spaces; for License, its first line and "+text" when
# lines follow).
awk '
  BEGIN { n = 1 }
  /^$/ { if (had) n++; had = 0; field = ""; next }
  /^[^ \t]/ {
    had = 1
    field = $0; sub(/:.*/, "", field)
    value = $0; sub(/^[^:]*: */, "", value)
    print n "\t" field "\t" value
    next
  }
  field == "Files" { v = $0; sub(/^ +/, "", v); print n "\tFiles\t" v; next }
  field == "License" && !text[n]++ { print n "\tLicenseText\t+" }
' "$copyright" >"$tmp/fields"

head -n 1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "the copyright file does not start with the Format of copyright-format 1.0"
value() { awk -F '\t' -v n="$1" -v f="$2" '$1 == n && $2 == f { print $3 }' "$tmp/fields"; }
paragraphs=$(cut -f1 "$tmp/fields" | sort -un)
used_licenses=""
standalone=""
for p in $paragraphs; do
  [ "$p" = 1 ] && continue  # the header
  if [ -n "$(value "$p" Files)" ]; then
    [ -n "$(value "$p" Copyright)" ] || fail "paragraph $p (Files: $(value "$p" Files | head -n 1)) has no Copyright"
    license=$(value "$p" License)
    [ -n "$license" ] || fail "paragraph $p (Files: $(value "$p" Files | head -n 1)) has no License"
    [ -z "$(value "$p" LicenseText)" ] || fail "paragraph $p repeats a license text; use a stand-alone License paragraph"
    used_licenses+=$(sed -E 's/ +(and|or) +/\n/g' <<<"$license")$'\n'
  else
    license=$(value "$p" License)
    [ -n "$license" ] && [ -n "$(value "$p" LicenseText)" ] ||
      fail "paragraph $p is neither a Files paragraph nor a License paragraph with its text"
    standalone+="$license"$'\n'
  fi
done
used_licenses=$(grep . <<<"$used_licenses" | sort -u)
duplicates=$(grep . <<<"$standalone" | sort | uniq -d)
[ -z "$duplicates" ] || fail "License paragraphs appear twice: $duplicates"
standalone=$(grep . <<<"$standalone" | sort -u)
missing=$(comm -23 <(echo "$used_licenses") <(echo "$standalone"))
[ -z "$missing" ] || fail "licenses named without a License paragraph: $missing"
unused=$(comm -13 <(echo "$used_licenses") <(echo "$standalone"))
[ -z "$unused" ] || fail "License paragraphs that no Files paragraph names: $unused"

# DEP-5 patterns: * matches any string, slashes included; ? one character. Bash's [[ == ]]
# matches the same way.
matches_any() {  # PATTERN FILE-LIST-FILE
  local f
  while IFS= read -r f; do
    # shellcheck disable=SC2053
    [[ $f == $1 ]] && return 0
  done <"$2"
  return 1
}
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$src" ls-files >"$tmp/source-files"
else
  (cd "$src" && find . -type f ! -path './build*' -printf '%P\n') >"$tmp/source-files"
fi
awk -F '\t' '$2 == "Files" { print $3 }' "$tmp/fields" | tr ' ' '\n' | grep . >"$tmp/patterns"
grep -v '^/' "$tmp/patterns" >"$tmp/source-patterns" || true
grep '^/' "$tmp/patterns" >"$tmp/system-patterns" || true
while IFS= read -r pattern; do
  matches_any "$pattern" "$tmp/source-files" || fail "the pattern $pattern matches no file of the source tree"
done <"$tmp/source-patterns"

# ---- the code compiled in from other packages ---------------------------------------------------------

# The objects linked into the executables, and the headers each was compiled from (outside the
# source and build trees), with "." and ".." resolved but symbolic links kept, as packages
# list them.
targets=()
for exe in "${executables[@]}"; do targets+=("$(realpath --relative-to="$build" "$exe")"); done
(cd "$build" && ninja -t inputs "${targets[@]}") | grep '\.o$' | sort -u >"$tmp/objects"
[ -s "$tmp/objects" ] || fail "ninja lists no objects for ${targets[*]}"
(cd "$build" && xargs ninja -t deps <"$tmp/objects") >"$tmp/deps"
grep -q '(VALID)' "$tmp/deps" || fail "ninja has no record of the objects' headers"
if grep -q '(STALE)\|deps not found' "$tmp/deps"; then
  fail "ninja's record of headers is stale or missing; build first: $(grep -m 3 'STALE\|not found' "$tmp/deps")"
fi
srcdir=$(realpath "$src")
builddir=$(realpath "$build")
awk '/^    \// { print $1 }' "$tmp/deps" | xargs realpath -ms | sort -u |
  grep -v -e "^$srcdir/" -e "^$builddir/" >"$tmp/headers"
[ -s "$tmp/headers" ] || fail "no headers from outside the source tree; the record cannot be right"

# The package of each header ("package<tab>path"), and the source package of each package.
xargs dpkg-query -S <"$tmp/headers" 2>/dev/null |
  awk '/^diversion/ { next } { i = index($0, ": "); split(substr($0, 1, i - 1), p, ", "); print p[1] "\t" substr($0, i + 2) }' |
  sed 's/:[a-z0-9]*\t/\t/' >"$tmp/header-packages"
unowned=$(comm -23 "$tmp/headers" <(cut -f2 "$tmp/header-packages" | sort -u))
[ -z "$unowned" ] || fail "headers that no package owns: $unowned"
source_of() { dpkg-query -W -f='${source:Package}\n' "$1" | head -n 1; }

# Source packages whose libraries the executables load: their headers come with the library's
# own license, in its own package.
linked=""
for exe in "${executables[@]}"; do
  for soname in $(readelf -d "$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    path=$(ldconfig -p | awk -v s="$soname" '$1 == s && /x86-64/ && !found {print $NF; found = 1}')
    [ -n "$path" ] || fail "$exe needs $soname, which is not on this system"
    owner=""
    for candidate in "$path" "$(realpath "$path")" "${path#/usr}" "/usr${path}"; do
      owner=$(dpkg-query -S "$candidate" 2>/dev/null | awk -F '[:,]' 'NR == 1 {print $1}') && [ -n "$owner" ] && break
    done
    [ -n "$owner" ] || fail "no package owns $path ($soname)"
    linked+="$(source_of "$owner")"$'\n'
  done
done
# The C library's, the kernel's and the compiler's headers: their licenses (the GNU C
# Library's LGPL, the kernel's system call exception, the GCC Runtime Library Exception) put
# no condition on the programs compiled with them.
toolchain=$'glibc\nlinux\ngcc-12'
exempt=$(printf '%s\n%s\n' "$linked" "$toolchain" | grep . | sort -u)

uncovered=""
used_patterns=""
for package in $(cut -f1 "$tmp/header-packages" | sort -u); do
  source=$(source_of "$package")
  awk -F '\t' -v p="$package" '$1 == p { print $2 }' "$tmp/header-packages" >"$tmp/package-headers"
  # Which absolute patterns cover this package's headers.
  while IFS= read -r pattern; do
    grep -q . "$tmp/package-headers" || break
    if matches_any "$pattern" "$tmp/package-headers"; then used_patterns+="$pattern"$'\n'; fi
  done <"$tmp/system-patterns"
  grep -qx "$source" <<<"$exempt" && continue
  while IFS= read -r header; do
    covered=no
    while IFS= read -r pattern; do
      # shellcheck disable=SC2053
      if [[ $header == $pattern ]]; then covered=yes; break; fi
    done <"$tmp/system-patterns"
    [ "$covered" = yes ] || uncovered+="$package ($source): $header"$'\n'
  done <"$tmp/package-headers"
done
[ -z "$uncovered" ] || fail "code compiled in from these headers is not in the copyright file:"$'\n'"$(head -n 20 <<<"$uncovered")"
while IFS= read -r pattern; do
  grep -qxF -- "$pattern" <<<"$used_patterns" || fail "the pattern $pattern matches no header compiled into the executables"
done <"$tmp/system-patterns"

echo "ok: copyright file well formed; $(wc -l <"$tmp/headers") headers from $(cut -f1 "$tmp/header-packages" | sort -u | wc -l) packages, those compiled in without their library covered by: $(tr '\n' ' ' <"$tmp/system-patterns")"

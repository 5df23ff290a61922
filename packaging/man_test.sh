#!/usr/bin/env bash
# Checks the manual pages as the build makes them: man renders both without a warning (as
# lintian runs it, and as an operator would), and they say what the programs and the README
# say. Every option of both usage texts (the built executables' --help) and of the README's
# Options table has an entry of its own, an option's default in the usage text is in its entry,
# every command of merovane-store has an entry, and every exit status of the README's tables
# and of merovane-store's own list has an entry whose text is the README's.
#   man_test.sh BUILD_DIR SOURCE_DIR MEROVANE MEROVANE_STORE
set -euo pipefail
build=$1
src=$2
merovane=$3
store_tool=$4
for tool in man lexgrog col awk gzip; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing" >&2; exit 1; }
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

pages=$(realpath "$build/packaging")
for page in merovane.8.gz merovane-store.8.gz; do
  [ -s "$pages/$page" ] || fail "no $pages/$page"
done

# man's warnings about PAGE, on its standard error, in the two ways lintian and the brief run it.
man_warnings() {  # PAGE -> prints the warnings
  (cd "$tmp" && env -i PATH="$PATH" LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=120 \
    man --warnings -E UTF-8 -l -Tutf8 -Z "$1" 2>&1 >/dev/null) || true
  (cd "$tmp" && env -i PATH="$PATH" LC_ALL=C.UTF-8 man --warnings -l "$1" 2>&1 >/dev/null) || true
}

# The check must be able to fail: an undefined macro and a bad escape draw warnings.
gzip -dc "$pages/merovane.8.gz" | sed 's/^\.SH OPTIONS$/.XY undefined\n&\n\\*[nosuchstring]/' >"$tmp/broken.8"
warnings=$(man_warnings "$tmp/broken.8")
grep -q "XY" <<<"$warnings" || fail "man reported nothing for a broken page: $warnings"

for page in merovane.8.gz merovane-store.8.gz; do
  warnings=$(man_warnings "$pages/$page")
  [ -z "$warnings" ] || fail "man warns about $page:"$'\n'"$warnings"
  whatis=$(lexgrog "$pages/$page") || fail "lexgrog cannot read $page: $whatis"
  echo "$whatis"
done

# The pages as an operator reads them, plain text, so wide that no paragraph is broken into
# lines (nor a word hyphenated).
render() {  # PAGE OUT
  env -i PATH="$PATH" LC_ALL=C.UTF-8 MANWIDTH=1000 man -E UTF-8 -l "$1" 2>/dev/null | col -bx >"$2"
}
render "$pages/merovane.8.gz" "$tmp/merovane.txt"
render "$pages/merovane-store.8.gz" "$tmp/store.txt"
grep -q '^OPTIONS$' "$tmp/merovane.txt" || fail "merovane(8) rendered without an OPTIONS section: $(head "$tmp/merovane.txt")"

# The tagged paragraphs of section NAME of a rendered page, one a line: the tag, a tab, the
# text. A tag stands at column 8 and its text at column 15: on the tag's line when the tag is
# short enough ("0      serving ended ..."), else on the lines that follow. A plain paragraph
# stands at column 8 too, but goes on at column 8 (or, this wide, is one line).
paragraphs() {  # FILE NAME
  awk -v want="$2" '
    function flush() { if (tag != "") print tag "\t" text; tag = ""; text = "" }
    /^[A-Z][A-Z ]*$/ { in_section = ($0 == want) }
    in_section { lines[++n] = $0 }
    END {
      for (i = 1; i <= n; i++) {
        line = lines[i]
        if (line ~ /^       [^ ]/) {
          flush()
          t = substr(line, 8); sub(/ +$/, "", t)
          if (match(t, /^[^ ]+  +/) && RLENGTH == 7) {
            tag = substr(t, 1, index(t, " ") - 1); text = substr(t, 8)
          } else if (lines[i + 1] ~ /^              [^ ]/) {
            tag = t
          }
          continue
        }
        if (line ~ /^[^ ]/) { flush(); continue }
        if (tag != "" && line ~ /[^ ]/) {
          sub(/^ +/, "", line); text = (text == "" ? line : text " " line)
        }
      }
      flush()
    }' "$1"
}
tags() {  # FILE NAME
  paragraphs "$1" "$2" | cut -f1
}
entry() {  # FILE NAME TAG
  paragraphs "$1" "$2" | awk -F '\t' -v tag="$3" '$1 == tag { print $2; exit }'
}
# Whether an option (--name) is the subject of one of the tags: the tag starts with it or lists
# it after a comma ("-h, --help"), followed by the end, "=", a space or a comma.
has_option_tag() {  # TAGS OPTION
  grep -Eq -- "(^|, )$2([= ,]|$)" <<<"$1"
}

# ---- merovane ----------------------------------------------------------------------------------

status=0
"$merovane" --help >"$tmp/help.out" 2>"$tmp/help.err" || status=$?
[ "$status" = 2 ] || fail "merovane --help exited with $status"
usage_options=$(grep -oE -- '--[a-z][a-z-]*' "$tmp/help.err" | sort -u)
[ -n "$usage_options" ] || fail "no options in the usage text of merovane: $(cat "$tmp/help.err")"
readme_options=$(awk '/^## Options$/ { on = 1; next } /^## / { on = 0 } on && /^\| `--/' "$src/README.md" |
  grep -oE -- '^\| `--[a-z][a-z-]*' | sed 's/^| `//' | sort -u)
[ -n "$readme_options" ] || fail "no options in the README's Options table"
option_tags=$(tags "$tmp/merovane.txt" OPTIONS)
for option in $usage_options $readme_options; do
  has_option_tag "$option_tags" "$option" ||
    fail "merovane(8) has no entry for $option; its OPTIONS entries are:"$'\n'"$option_tags"
done
# The defaults of the usage text, "--name ... (default: VALUE)", are in the option's entry.
while read -r option value; do
  tag=$(grep -E -- "^$option([= ]|$)" <<<"$option_tags" | head -n 1)
  text=$(entry "$tmp/merovane.txt" OPTIONS "$tag")
  grep -qF -- "$value" <<<"$text" || fail "merovane(8): the entry of $option lacks its default $value: $text"
done < <(sed -nE 's/^ *(--[a-z][a-z-]*).*\(default: ([^)]*)\).*/\1 \2/p' "$tmp/help.err")

# ---- merovane-store ------------------------------------------------------------------------------

status=0
"$store_tool" --help >"$tmp/store-help.out" 2>"$tmp/store-help.err" || status=$?
[ "$status" = 0 ] || fail "merovane-store --help exited with $status"
store_options=$(grep -oE -- '--[a-z][a-z-]*' "$tmp/store-help.out" | sort -u)
[ -n "$store_options" ] || fail "no options in the usage text of merovane-store"
store_tags=$(tags "$tmp/store.txt" OPTIONS; tags "$tmp/store.txt" COMMANDS)
for option in $store_options; do
  has_option_tag "$store_tags" "$option" ||
    fail "merovane-store(8) has no entry for $option; its entries are:"$'\n'"$store_tags"
done
commands=$(awk '/^Commands:/ { on = 1; next } /^[^ ]/ { on = 0 } on && /^  [a-z]/ { print $1 }' "$tmp/store-help.out")
[ -n "$commands" ] || fail "no commands in the usage text of merovane-store"
command_tags=$(tags "$tmp/store.txt" COMMANDS)
for command in $commands; do
  grep -Eq "^$command( |,|$)" <<<"$command_tags" ||
    fail "merovane-store(8) has no entry for the command $command; its COMMANDS entries are:"$'\n'"$command_tags"
done

# ---- exit statuses -------------------------------------------------------------------------------

# The rows "| STATUS | MEANING |" of the README table under HEADING, as "STATUS<tab>MEANING" with
# the Markdown code marks taken out and the escaped pipes resolved.
readme_statuses() {  # HEADING
  awk -v want="$1" '
    /^#+ / { h = $0; sub(/^#+ /, "", h); on = (h == want); next }
    on && /^\| *[0-9]/ { print }' "$src/README.md" |
    sed -E 's/\\\|/\x01/g; s/^\| *([0-9]+) *\| *(.*[^ ]) *\|$/\1\t\2/; s/`//g; s/\x01/|/g'
}
check_statuses() {  # RENDERED PAGE_NAME HEADING EXTRA_STATUSES...
  local rendered=$1 name=$2 heading=$3
  shift 3
  local rows status meaning text
  rows=$(readme_statuses "$heading")
  [ -n "$rows" ] || fail "no exit statuses in the README table \"$heading\""
  while IFS=$'\t' read -r status meaning; do
    text=$(entry "$rendered" "EXIT STATUS" "$status")
    [ -n "$text" ] || fail "$name has no entry for exit status $status"
    [ "$text" = "$meaning" ] ||
      fail "$name: exit status $status reads"$'\n'"  $text"$'\n'"the README says"$'\n'"  $meaning"
  done <<<"$rows"
  for status in "$@"; do
    [ -n "$(entry "$rendered" "EXIT STATUS" "$status")" ] || fail "$name has no entry for exit status $status"
  done
}
check_statuses "$tmp/merovane.txt" "merovane(8)" "Exit statuses"
# merovane-store's usage text lists its statuses too ("Exit statuses:", lines "  N  meaning").
tool_statuses=$(awk '/^Exit statuses:/ { on = 1; next } on && /^  [0-9]+  / { print $1 }' "$tmp/store-help.out")
[ -n "$tool_statuses" ] || fail "no exit statuses in the usage text of merovane-store"
check_statuses "$tmp/store.txt" "merovane-store(8)" "Exit statuses of merovane-store" $tool_statuses

echo "ok: manual pages render without warnings and cover $(wc -w <<<"$usage_options $store_options") options, $(wc -w <<<"$commands") commands and the exit statuses"

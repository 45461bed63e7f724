#!/usr/bin/env bash
# The manual pages: each formats at 80 columns without a warning and without a line wider
# than that, and says what the program's own help says: every variable twinline --help names,
# every option twinline-cable --help names. Each program's --help fits 80 columns too.
# Usage: man_pages.sh MAN_DIR BUILD_DIR
set -euo pipefail

man_dir=${1:?usage: man_pages.sh MAN_DIR BUILD_DIR}
build_dir=${2:?usage: man_pages.sh MAN_DIR BUILD_DIR}
command -v man >/dev/null || { echo "FAIL: man is not installed (scripts/install-deps installs it)"; exit 1; }
export LC_ALL=C.UTF-8 MANWIDTH=80
status=0

# wider_than_80 WHAT: every line of stdin wider than 80 columns, named as WHAT's; fails then.
wider_than_80() {
  local line wide=0
  while IFS= read -r line; do
    if [ "${#line}" -gt 80 ]; then
      echo "FAIL: $1 has a line of ${#line} columns: $line"
      wide=1
    fi
  done
  return "$wide"
}

for program in twinline twinline-cable; do
  page="$man_dir/$program.1"
  warnings=$(man --warnings -l "$page" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then
    echo "FAIL: $program.1 formats with warnings:"
    echo "$warnings"
    status=1
  fi
  shown=$(man -l "$page" 2>/dev/null | col -bx) # -x: blanks, not tabs, so a line's length is its width
  wider_than_80 "$program.1 at 80 columns" <<<"$shown" || status=1
  "$build_dir/$program" --help | wider_than_80 "$program --help" || status=1
  case $program in
    twinline) named=$("$build_dir/twinline" --help | grep -oE 'TWINLINE_[A-Z0-9]+' | sort -u) ;;
    twinline-cable) named=$("$build_dir/twinline-cable" --help | grep -oE -- '--[a-z-]+' | sort -u) ;;
  esac
  for word in $named; do
    grep -qF -- "$word" <<<"$shown" || { echo "FAIL: $program.1 does not mention $word"; status=1; }
  done
  echo "$program.1: $(wc -l <<<"$shown") lines at 80 columns; mentions $(echo $named)"
done
[ "$status" -eq 0 ] && echo "manual pages: passed"
exit "$status"

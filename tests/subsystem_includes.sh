#!/usr/bin/env bash
# The subsystems see only the interface and each other: every file of src/subsystems is
# compiled in a copy of the tree that holds src/interface and src/subsystems alone, so a host
# header, by name or by a relative path, is not there to be found. The headers each file pulls
# in are listed too (-H), and one from the real source tree fails the check as well: that
# catches an absolute path, which the copy cannot hide.
# Usage: subsystem_includes.sh SOURCE_DIR CXX
set -uo pipefail
source_dir=$(cd "$1" && pwd -P)
cxx=$2

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/src"
cp -R "$source_dir/src/interface" "$source_dir/src/subsystems" "$scratch/src/"
cd "$scratch/src" || exit 1

# A header is compiled as the one include of an otherwise empty file, so it is read as a header.
compile() {
  local file=$1
  shift
  printf '#include "%s"\n' "$scratch/src/$file" |
    "$cxx" -std=c++20 -fsyntax-only -I interface -I subsystems "$@" -x c++ - 2>&1
}

failed=0
checked=0
while IFS= read -r file; do
  checked=$((checked + 1))
  if ! output=$(compile "$file" -H); then
    echo "FAIL $file: does not compile with only the interface and the subsystems:"
    compile "$file" | sed 's/^/    /'
    failed=1
    continue
  fi
  if escaped=$(grep -E '^\.+ ' <<<"$output" | sed -E 's/^\.+ //' | xargs -r realpath -m |
      grep -F "$source_dir/"); then
    echo "FAIL $file: reaches the source tree outside the interface and the subsystems:"
    sed 's/^/    /' <<<"$escaped"
    failed=1
  fi
done < <(find subsystems \( -name '*.cpp' -o -name '*.h' \) | sort)

if [ "$checked" -eq 0 ]; then
  echo "FAIL: no file found under src/subsystems"
  exit 1
fi
[ "$failed" -eq 0 ] && echo "$checked files of src/subsystems build with the interface and the subsystems alone"
exit "$failed"

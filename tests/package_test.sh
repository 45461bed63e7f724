#!/usr/bin/env bash
# Installing and packaging: `cmake --install` puts exactly the two programs (stripped) and
# their two pages under a prefix, and TWINLINE.COM when the build made one; cpack makes a Debian
# package of the same files that declares the wide ncurses library among its dependencies, and
# twinline, unpacked from it into a scratch root, runs from there.
# Usage: package_test.sh BUILD_DIR CMAKE CPACK [TWINLINE.COM]
#   TWINLINE.COM: the DOS program the build made, which both must hold byte for byte
set -euo pipefail

build_dir=${1:?usage: package_test.sh BUILD_DIR CMAKE CPACK}
cmake=${2:?}
cpack=${3:?}
dos_program=${4:-}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

expected="bin/twinline
bin/twinline-cable
share/man/man1/twinline-cable.1.gz
share/man/man1/twinline.1.gz"
if [ -n "$dos_program" ]; then
  [ -f "$dos_program" ] || fail "the build made no $dos_program"
  expected+="
share/twinline/dos/TWINLINE.COM"
fi
files=$(wc -l <<<"$expected")
# The DOS program goes as the build made it: stripping or any other change to it would break it.
same_dos_program() {
  [ -z "$dos_program" ] || cmp -s "$dos_program" "$1/share/twinline/dos/TWINLINE.COM" ||
    fail "$2 holds a TWINLINE.COM that differs from the build's"
}

"$cmake" --install "$build_dir" --prefix "$scratch/prefix" >/dev/null
installed=$(cd "$scratch/prefix" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
[ "$installed" = "$expected" ] || fail "cmake --install put in place:
$installed"
echo "ok: cmake --install puts the $files files in place"
same_dos_program "$scratch/prefix" "the installed tree"
for program in twinline twinline-cable; do
  kind=$(file -b "$scratch/prefix/bin/$program")
  grep -q ', stripped' <<<"$kind" || fail "cmake --install left $program unstripped: $kind"
done
echo "ok: the installed programs are stripped"

"$cpack" -G DEB --config "$build_dir/CPackConfig.cmake" -B "$scratch/package" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; fail "cpack did not make the package"; }
packages=("$scratch"/package/*.deb)
[ "${#packages[@]}" -eq 1 ] && [ -f "${packages[0]}" ] || fail "cpack made ${#packages[@]} packages"
package=${packages[0]}
contents=$(dpkg -c "$package" | awk '$1 !~ /^d/ { print $NF }' | sed 's|^\./usr/||' | LC_ALL=C sort)
[ "$contents" = "$expected" ] || fail "the package holds:
$contents"
echo "ok: $(basename "$package") holds the same $files files under /usr"

depends=$(dpkg-deb -f "$package" Depends)
grep -qE '(^|, )libncursesw6( |,|$)' <<<"$depends" || fail "Depends does not name libncursesw6: $depends"
for field in Maintainer Description; do
  [ -n "$(dpkg-deb -f "$package" "$field")" ] || fail "the package has no $field"
done
# The description as package tools show it, each line within 80 columns.
while IFS= read -r line; do
  [ "${#line}" -le 80 ] || fail "the Description has a line of ${#line} columns: $line"
done < <(dpkg-deb -f "$package" Description)
echo "ok: the Description's lines fit 80 columns"
echo "ok: Depends: $depends"

dpkg -x "$package" "$scratch/root"
same_dos_program "$scratch/root/usr" "the package"
[ -z "$dos_program" ] || echo "ok: the installed and the packaged TWINLINE.COM are the build's"
version=$("$scratch/root/usr/bin/twinline" --version)
[ "$version" = "$("$build_dir/twinline" --version)" ] || fail "the unpacked twinline says '$version'"
echo "ok: the unpacked twinline --version says '$version'"
echo "install and package: passed"

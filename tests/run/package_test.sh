#!/usr/bin/env bash
# The .deb that cpack makes of this build folder passes lintian with no error and no warning
# (compressed man pages, copyright file, changelog, description lines), and its changelog's
# newest entry is the package's version. Builds nothing: cpack would first build every target of
# the folder (tests, fuzz targets, benchmarks), so its build tool is /bin/true here, and it
# installs what is built, as `cpack` does, into a temporary folder, where it makes the package.
# Skipped (77) without cpack, dpkg-deb or lintian (scripts/setup.sh test installs them).
#
#   package_test.sh BUILD_DIR VERSION
set -euo pipefail

build=$1 version=$2
for tool in cpack dpkg-deb lintian; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: no $tool"
    exit 77
  fi
done
work=$(mktemp -d "${TMPDIR:-/tmp}/package-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

if ! (cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" \
  -D CMAKE_MAKE_PROGRAM=/bin/true) >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  fail "cpack -G DEB of $build failed (is the build folder built?)"
fi
debs=("$work"/out/*.deb)
[[ -f ${debs[0]} ]] || fail "cpack made no .deb: $(cat "$work/cpack.log")"
deb=${debs[0]}

lintian --fail-on error,warning "$deb" || fail "lintian finds errors or warnings in ${deb##*/}"

head=$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/doc/tellwyn-app/changelog.gz |
  gzip -dc | head -n 1)
[[ $head == "tellwyn-app ($version) "* ]] ||
  fail "the changelog's newest entry is \"$head\", not version $version: add one to share/changelog"
echo "package: ${deb##*/} passes lintian"

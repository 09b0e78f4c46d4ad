#!/usr/bin/env bash
# cmake --install of this build folder into a temporary prefix: the programs, their man pages
# (gzipped) and the sample app folder land where GNUInstallDirs puts them, and the installed
# app, pointed at the sample manifest, reports the project's version and the sample config.json's
# broker.
#
#   install_test.sh BUILD_DIR VERSION BROKER_HOST
set -euo pipefail

build=$1 version=$2 broker_host=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/install-test.XXXXXX")
app_pid=
finish() {
  [[ -z $app_pid ]] || kill -KILL "$app_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/tellwyn-app bin/tellwyn-call bin/tellwyn-sandbox \
  share/man/man1/tellwyn-app.1.gz share/man/man1/tellwyn-call.1.gz \
  share/man/man1/tellwyn-sandbox.1.gz \
  share/tellwyn-app/manifest.json share/tellwyn-app/config.json; do
  [[ -f $prefix/$f ]] || fail "$f is not installed"
done
for p in tellwyn-app tellwyn-call tellwyn-sandbox; do
  [[ -x $prefix/bin/$p ]] || fail "bin/$p is not executable"
  gzip -dc "$prefix/share/man/man1/$p.1.gz" | grep -q "^\.TH ${p^^} 1 .*$version" ||
    fail "$p.1.gz does not carry version $version"
done

mkdir "$work/home"
sock=$work/app.sock
env -u TELLWYN_BACKEND_URL -u APP HOME="$work/home" "$prefix/bin/tellwyn-app" -socket "$sock" \
  -identity "$work/identity.json" -manifest "$prefix/share/tellwyn-app/manifest.json" 2>/dev/null &
app_pid=$!
for _ in $(seq 100); do
  [[ -S $sock ]] && break
  kill -0 "$app_pid" 2>/dev/null || fail "the installed app did not start"
  sleep 0.1
done
help=$("$prefix/bin/tellwyn-call" -socket "$sock" -raw help)
[[ $help == *"\"version\":\"$version\""* ]] || fail "help does not report version $version: ${help:0:300}"
want="\"backend\":\"https://$broker_host/io.karvo.tellwyn\""
[[ $help == *"$want"* ]] || fail "help does not report the sample config's broker $want: ${help:0:300}"
echo "install: all checks passed"

#!/usr/bin/env bash
# Installs the Debian packages a build needs, through apt-get. Idempotent: packages already
# present are left as they are, and nothing runs as root when nothing is missing.
#
#   scripts/setup.sh [-n] [WORD...]
#
# WORDs name what is going to be built; with none, everything is (what scripts/test.sh builds):
#   app     tellwyn-app and tellwyn-call (libcurl, libsodium, libfmt)
#   run     app + tellwyn-sandbox (cpp-httplib, OpenSSL): what scripts/run.sh builds
#   test    run + the unit and integration tests (GoogleTest, RapidJSON, nghttpd, openssl, pgrep,
#           ccache to compile a second time almost nothing, clang-tidy-16 for the naming rule,
#           lintian for the .deb, and Node.js with npm for the MCP SDK tests: Debian's, only
#           when npm is missing)
#   fuzz    app + the fuzz targets (RapidJSON as the JSON oracle)
#   bench   run + the benchmarks, the load generator and bench-floors.sh (Google Benchmark,
#           nghttpd, openssl, perf, strace, python3)
#   all     every one of the above
# -n lists the missing packages and installs nothing (status 1 when some are missing).
#
# Installing needs root: as root apt-get runs directly, otherwise through sudo (which may ask for
# a password), and without sudo the script prints the command to run as root and fails.
set -euo pipefail

help() { sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; }
usage() {
  help >&2
  exit 2
}

app=(build-essential cmake ninja-build pkg-config
  libcurl4-openssl-dev libsodium-dev libfmt-dev zlib1g-dev)
sandbox=(libcpp-httplib-dev libssl-dev rapidjson-dev)
tests=(ccache clang-tidy-16 libgtest-dev libgmock-dev rapidjson-dev nghttp2-server openssl
  ca-certificates procps python3-jsonschema lintian)
fuzz=(rapidjson-dev)
bench=(libbenchmark-dev nghttp2-server openssl python3 linux-perf strace)
# Node.js and npm run the official MCP SDK client (tests/mcp). A node installed from elsewhere
# brings its own npm, which Debian's npm package conflicts with: so only when npm is missing.
node=()
command -v npm >/dev/null || node=(nodejs npm)

dry=0
words=()
for a in "$@"; do
  case $a in
    -n) dry=1 ;;
    -h | -help | --help)
      help
      exit 0
      ;;
    *) words+=("$a") ;;
  esac
done
[[ ${#words[@]} -gt 0 ]] || words=(all)

packages=()
for w in "${words[@]}"; do
  case $w in
    app) packages+=("${app[@]}") ;;
    run) packages+=("${app[@]}" "${sandbox[@]}") ;;
    test) packages+=("${app[@]}" "${sandbox[@]}" "${tests[@]}" "${node[@]}") ;;
    fuzz) packages+=("${app[@]}" "${fuzz[@]}") ;;
    bench) packages+=("${app[@]}" "${sandbox[@]}" "${bench[@]}") ;;
    all) packages+=("${app[@]}" "${sandbox[@]}" "${tests[@]}" "${node[@]}" "${fuzz[@]}" "${bench[@]}") ;;
    *)
      echo "setup.sh: unknown word '$w'" >&2
      usage
      ;;
  esac
done

missing=()
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi
if ((dry)); then
  echo "setup.sh: missing for ${words[*]}: ${missing[*]}"
  exit 1
fi

install=(apt-get install -y -qq --no-install-recommends "${missing[@]}")
sudo=()
if [[ $(id -u) -ne 0 ]]; then
  if ! command -v sudo >/dev/null; then
    echo "setup.sh: missing packages for ${words[*]}: ${missing[*]}" >&2
    echo "setup.sh: installing them needs root and there is no sudo; as root, run:" >&2
    echo "  apt-get update && ${install[*]}" >&2
    exit 1
  fi
  sudo=(sudo)
  echo "setup.sh: installing ${missing[*]} with apt-get, as root through sudo" >&2
else
  echo "setup.sh: installing ${missing[*]} with apt-get" >&2
fi
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive "${install[@]}"

#!/usr/bin/env bash
# Sets up, configures, builds and runs every test through CTest. Fails when a test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
cd build
ctest --output-on-failure --timeout 300 -j2 "$@"

#!/usr/bin/env bash
# Sets up, configures, builds and runs every test through CTest, then the whole suite again under
# AddressSanitizer + UndefinedBehaviorSanitizer and the multi-threaded suites under
# ThreadSanitizer. Fails when a test fails. Extra arguments go to every ctest run.
#   TELLWYN_SANITIZERS=0 skips the sanitized runs (a quick local check).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

ctest_args=(--output-on-failure --timeout 300 -j2)

echo "== plain build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
(cd build && ctest "${ctest_args[@]}" "$@")

echo "== naming rule (clang-tidy) on src/, cmd/ and tools/"
python3 scripts/check-names.py build

if [ "${TELLWYN_SANITIZERS:-1}" = "0" ]; then
  exit 0
fi

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTELLWYN_SANITIZE=address >/dev/null
cmake --build build-asan
(cd build-asan &&
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest "${ctest_args[@]}" "$@")

# The suites where threads meet: cancellation across threads, the event loops and the work pool,
# the socket server and its connections, the broker client's own loop and its connection pool,
# concurrent captures, the app driven through its socket, and the MCP server's calls in flight.
threaded=(context_test loop_test server_test frame_test serve_test client_test numberstore_test
          routes_test integration_host_test integration_store_test integration_faults_test
          mcp_session_test pool_test)
echo "== ThreadSanitizer: ${threaded[*]}"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTELLWYN_SANITIZE=thread >/dev/null
cmake --build build-tsan --target tellwyn-app "${threaded[@]}"
labels=$(IFS='|'; echo "^(${threaded[*]})\$")
(cd build-tsan &&
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest "${ctest_args[@]}" -L "$labels" "$@")

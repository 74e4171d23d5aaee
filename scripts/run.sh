#!/usr/bin/env bash
# Installs what is missing, builds, and runs a dock session against the
# simulated dock on loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)" --target kv5-demo
"$build/tools/kv5-demo" "$@"

#!/usr/bin/env bash
# Runs every test through ctest. Test programs start the services they need themselves.
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
exec ctest --test-dir "$build" --output-on-failure --timeout 600 -j "$(nproc)"

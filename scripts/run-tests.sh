#!/usr/bin/env bash
# Installs the Debian packages, builds everything and runs the whole test suite.
# Run it as root: the integration tests make network namespaces and mounts of their own.
# The tests start every peer they need themselves (quarvelsvc, servers inside namespaces).
# CTEST_PARALLEL_LEVEL=N runs N tests at a time; the default runs them one after another.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -G Ninja
cmake --build build -j"$(nproc)"
# ctest ends with its summary ("N% tests passed, M tests failed out of T").
ctest --test-dir build --output-on-failure

#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test, then
# checks that other projects can build on the library (installed and as a
# sub-project).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
# Line tables (-g1) are what a failing test's backtrace needs; full debug
# information costs about 40% more compile time.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs" --timeout 900)
bash scripts/check_package.sh build

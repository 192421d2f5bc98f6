#!/usr/bin/env bash
# Installs what is missing, builds and starts the signalling server on its
# default address (127.0.0.1:5555). Extra arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
exec build/SignalServer "$@"

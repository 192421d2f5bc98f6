#!/usr/bin/env bash
# Installs what is missing, builds and starts the signalling server on its
# default address (127.0.0.1:5555). Extra arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
if [[ -x build/SignalServer ]]; then
  exec build/SignalServer "$@"
fi
echo "run: the library is built; the SignalServer program is not part of this build yet" >&2

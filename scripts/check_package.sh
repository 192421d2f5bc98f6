#!/usr/bin/env bash
# The library as other projects use it: `cmake --install` of the build in
# $1 (default build) into a scratch prefix, then tests/package_consumer built
# against it with find_package and run; and the same consumer configured with
# the library as its sub-project (its generated resources built, the rest of
# the build graph checked without compiling, to stay quick).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
work=$(mktemp -d /tmp/jxo-package-XXXXXX)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" > "$work/install.log"
cmake -S tests/package_consumer -B "$work/installed" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_PREFIX_PATH="$work/prefix" > /dev/null
cmake --build "$work/installed" > /dev/null
"$work/installed/consumer"
cmake -S tests/package_consumer -B "$work/sub" -G Ninja -DCMAKE_BUILD_TYPE=Release -DJXO_SOURCE="$PWD" > /dev/null
cmake --build "$work/sub" --target jxo_resources > /dev/null
ninja -C "$work/sub" -n consumer > /dev/null
echo "package: installed and sub-project builds of the consumer are sound"

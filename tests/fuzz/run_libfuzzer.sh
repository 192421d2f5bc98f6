#!/usr/bin/env bash
# A fixed-seed libFuzzer run over a scratch copy of the seed corpus, so the
# checked-in corpus never changes during a test run. It stops after the given
# number of inputs or seconds, whichever comes first.
set -eu
bin=$1 work=$2 corpus=$3 runs=$4 seconds=${5:-20}
rm -rf "$work" && mkdir -p "$work"
if [ -d "$corpus" ]; then cp -r "$corpus"/. "$work"/; fi
exec "$bin" -seed=1 -runs="$runs" -max_total_time="$seconds" -max_len=70000 -rss_limit_mb=2048 "$work"

#!/bin/sh
# The benchmark: the twin beside two reference nginx configurations (see bench.py --help).
#   bench/run.sh --twin build-release/vek-twin [--write bench/RESULTS.md]
#   bench/run.sh --smoke --twin build/vek-twin     # CI size, a few seconds per workload
exec python3 "$(dirname "$0")/bench.py" "$@"

#!/usr/bin/env bash
# Builds the helper, the session runner and the simulated driver, then runs one
# default session (10 s of simulated speech through the default chain). Arguments are
# passed to the runner, e.g. `bash scripts/session.sh --seconds 3 --signal sine`.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${VL_JOBS:-3}
cmake --preset normal >/dev/null
cmake --build build/normal -j"$jobs" --target stenvo-session stenvo-helper vl_sim_driver
exec build/normal/app/stenvo-session "$@"

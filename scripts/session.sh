#!/usr/bin/env bash
# Builds the helper, the session runner and the simulated driver, then runs one
# default session: simulated speech through the default chain, driven by the commands
# in scripts/session_commands.txt. Arguments are passed to the runner, e.g.
# `bash scripts/session.sh --signal sine`, or `--commands FILE` for other commands
# (`--commands /dev/stdin` to type them).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${VL_JOBS:-3}
cmake --preset normal >/dev/null
cmake --build build/normal -j"$jobs" --target stenvo-session stenvo-helper vl_sim_driver
commands=(--commands scripts/session_commands.txt --seconds 20)
for a in "$@"; do
  if [[ $a == --commands ]]; then commands=(); fi
done
exec build/normal/app/stenvo-session "${commands[@]}" "$@"

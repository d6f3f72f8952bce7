#!/usr/bin/env bash
# The main job: builds what it needs and runs the demo on this machine with
# no hardware and no set-up (hl-devsim on a free loopback port, hlctl through
# Hublane and HlEthernet with Tracewell on, then hltrace summary of that
# run's trace). See scripts/demo-job.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
exec bash scripts/demo-job.sh "$@"

#!/usr/bin/env bash
# Runs a checking tool on a file of the project, and skips (77) where the
# tool is not installed (scripts/setup installs it).
#
#   tool_check.sh TOOL ARGUMENT...
set -euo pipefail
command -v "$1" >/dev/null 2>&1 || { echo "$1 is not installed: skipped"; exit 77; }
exec "$@"

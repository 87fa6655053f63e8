#!/usr/bin/env bash
# Main job on the built-in samples. Argument: the host build folder.
set -euo pipefail
echo "kit: the main job arrives with hdrforge"

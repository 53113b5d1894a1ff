#!/usr/bin/env bash
# Starts the desktop app from the build folder.
set -euo pipefail
BUILD_DIR=${1:-build}
exec "$BUILD_DIR/kavrin"

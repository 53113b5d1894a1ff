#!/usr/bin/env bash
# Starts the desktop app once it is built; until the desktop shell exists this
# says so and exits.
set -euo pipefail
BUILD_DIR=${1:-build}
if [[ -x "$BUILD_DIR/kavrin" ]]; then
  exec "$BUILD_DIR/kavrin"
fi
echo "The desktop window is not built yet: the core library and its tests are in $BUILD_DIR."
echo "Once the desktop shell lands, 'make run' starts $BUILD_DIR/kavrin."

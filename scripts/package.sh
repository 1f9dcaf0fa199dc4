#!/usr/bin/env bash
# Builds the Debian package: sets up the machine, builds a release tree without
# tests into build-package/, makes the package with CPack from the install
# rules (dependencies computed by dpkg-shlibdeps) and checks it with lintian.
# The package lands in build-package/packages/; install it with
#   sudo apt install ./build-package/packages/vesperly_*.deb
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VESPERLY_PACKAGE_BUILD_DIR:-$root/build-package}

"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVESPERLY_BUILD_TESTS=OFF -DVESPERLY_BUILD_BENCHMARKS=OFF
cmake --build "$build" -j "$(nproc)"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$build/packages"
deb=$(ls "$build"/packages/vesperly_*.deb)
lintian --fail-on error "$deb"
echo "package: $deb"

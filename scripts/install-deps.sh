#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (run as root).
set -euo pipefail
packages=(
  cmake ninja-build g++ qt6-base-dev qt6-qpa-plugins   # build
  iproute2 util-linux                                  # network namespaces for the discovery tests
  clang libclang-rt-14-dev clang-format                # fuzz targets, format check
  xvfb x11-apps imagemagick fonts-dejavu-core          # the real window under Xvfb, its screenshot
  fonts-liberation2                                    # the window's font (Liberation Sans, 11 px)
  libusb-1.0-0-dev umockdev libumockdev-dev            # USB backend and its tests
  dpkg-dev fakeroot file                               # the Debian package
  lintian desktop-file-utils appstream                 # Debian's own checks of the package
  bash-completion zsh                                  # the completion test runs both shells' completion
  libqt6sql6-sqlite                                    # the station's upload history (SQLite through Qt SQL)
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q "${missing[@]}"
fi

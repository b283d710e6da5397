#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Safe to run again:
# it asks apt only for what is missing and refreshes the package lists only then.
set -euo pipefail

PACKAGES=(
    build-essential cmake ninja-build pkg-config git clang-format openssl
    libboost1.81-dev
    nlohmann-json3-dev
    libcurl4-openssl-dev
    libsqlite3-dev libsqlitecpp-dev
    libzip-dev zipcmp zipmerge ziptool
    libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev
    qt6-base-dev qt6-image-formats-plugins libgl-dev
    libfmt-dev
    libcli11-dev
    libgtest-dev libgmock-dev libbenchmark-dev
)

missing=()
for pkg in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$pkg")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
    SUDO=()
elif command -v sudo >/dev/null 2>&1; then
    SUDO=(sudo)
else
    echo "install-deps: need root or sudo to install: ${missing[*]}" >&2
    exit 1
fi

echo "install-deps: installing ${missing[*]}"
"${SUDO[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"

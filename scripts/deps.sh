#!/usr/bin/env bash
# Installs the Debian 12 packages the project builds, runs and tests with.
# Only missing packages are installed, so a second run returns at once.
# Usage: scripts/deps.sh [extra-package...]
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git ca-certificates
  libboost1.81-dev libssl-dev openssl libcurl4-openssl-dev curl
  nlohmann-json3-dev libcli11-dev libfmt-dev libre2-dev libutf8proc-dev
  libfuse3-dev fuse3 util-linux mount iproute2 procps
  libgtest-dev libgmock-dev libbenchmark-dev ccache
  nginx-light wrk
)
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"

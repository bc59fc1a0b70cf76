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
  tzdata
  clang libclang-rt-14-dev
  nginx-light wrk
)
# Container units and their tests: podman with runc, skopeo, a local registry, a static busybox for test images.
packages+=(podman skopeo runc docker-registry busybox-static)
# Virtual machines: QEMU, its image tools, zstd for compressed images.
packages+=(qemu-system-x86 qemu-utils zstd)
# The mesh pages' scripts run under node.js in their tests.
packages+=(nodejs)
# The replicated file system: fio for its verification under a kill loop and its benchmark, GlusterFS as its peer.
packages+=(fio glusterfs-server)
# The daemon guards the node's own ports with chains of its own in the packet filter.
packages+=(iptables)
# A test that hangs prints its processes' stacks with gdb.
packages+=(gdb)
# CI checks the C++ layout with Debian 12's formatter (scripts/format.sh).
packages+=(clang-format)
packages+=("$@")

# podman runs as root here only with runc and explicit open-file and process limits; the daemon's podman
# command lines are fixed, so the settings live in the engine's own configuration file.
containers_conf() {
  local f=/etc/containers/containers.conf
  grep -q '^runtime = "runc"' "$f" 2>/dev/null && grep -q 'nofile=1024:1024' "$f" && return 0
  local s=""
  [ "$(id -u)" -ne 0 ] && s="sudo"
  $s mkdir -p /etc/containers
  printf '[containers]\ndefault_ulimits = ["nofile=1024:1024", "nproc=1024:1024"]\n\n[engine]\nruntime = "runc"\n' |
    $s tee "$f" >/dev/null
}
containers_conf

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

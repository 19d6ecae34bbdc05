#!/usr/bin/env bash
# Installs every Debian 12 package needed to build, run and test Quarvel.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends \
  build-essential cmake ninja-build pkg-config git ca-certificates \
  libsqlite3-dev sqlite3 libpcap-dev libnftables-dev nftables libsodium-dev \
  libsimpleini-dev libcli11-dev libsystemd-dev libasio-dev libpugixml-dev \
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev \
  iproute2 iputils-ping netcat-openbsd vsftpd python3 \
  clang libclang-rt-14-dev

#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# Non-interactive; does nothing when everything is present. Run as root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config
  clang libclang-rt-14-dev
  libssl-dev zlib1g-dev openssl
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost-dev libwebsockets-dev
  python3 python3-websockets python3-jwt python3-cryptography python3-oauthlib python3-requests python3-requests-oauthlib python3-aiortc python3-hpack python3-h2 python3-hyperframe
  nodejs node-ws
  curl nghttp2-client nghttp2-server coturn procps iproute2 dante-server tinyproxy
  chromium
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # Services that packages would start (coturn) are started by the tests themselves.
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d && chmod +x /usr/sbin/policy-rc.d
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
  rm -f /usr/sbin/policy-rc.d
fi

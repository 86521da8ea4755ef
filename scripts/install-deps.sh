#!/usr/bin/env bash
# Installs every Debian package the build, tests and benchmarks need. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  clang clang-format libclang-rt-14-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libssl-dev nlohmann-json3-dev libasio-dev libexpected-dev libutf8proc-dev
  libcairo2-dev libpango1.0-dev libx11-dev fonts-noto-cjk xvfb xdotool x11-apps libcli11-dev
  libavahi-client-dev avahi-daemon avahi-utils dbus iproute2 libjack-jackd2-dev jackd2
  libsndfile1-dev lv2-dev lilv-utils lv2file jalv sordi ardour dpkg-dev file nftables jacktrip zita-njbridge
  help2man libboost-dev libqrencode-dev chromium curl libsoxr-dev
  libpipewire-0.3-dev pipewire pipewire-bin pipewire-jack wireplumber dbus-daemon
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
else
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update
  $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The listening page's packages, exactly as web/package-lock.json pins them.
web="$(cd "$(dirname "${BASH_SOURCE[0]}")/../web" && pwd)"
if ! command -v npm >/dev/null || ! node -e 'process.exit(Number(process.versions.node.split(".")[0]) >= 20 ? 0 : 1)'; then
  echo "install-deps: the listening page needs Node.js 20 or later with npm" >&2
  exit 1
fi
if [ ! -f "$web/node_modules/.package-lock.json" ] || [ "$web/package-lock.json" -nt "$web/node_modules/.package-lock.json" ]; then
  (cd "$web" && npm ci --no-audit --no-fund)
else
  echo "install-deps: the page's npm packages are installed"
fi

#!/usr/bin/env bash
# Installs what korvel needs to build and test on a Debian machine:
# system libraries through apt, Python packages into ./.venv.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache python3-venv python3-dev
  libzstd-dev libxxhash-dev zlib1g-dev libcurl4-openssl-dev libssl-dev
  libicu-dev libpcre2-dev libcmark-dev libyaml-dev libgtest-dev
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

if [ ! -x .venv/bin/python ]; then
  python3 -m venv .venv
fi
stamp=.venv/.requirements-installed
if [ ! -f "$stamp" ] || [ requirements-dev.txt -nt "$stamp" ]; then
  .venv/bin/pip install -q --upgrade pip
  .venv/bin/pip install -q -r requirements-dev.txt
  cp requirements-dev.txt "$stamp"
fi

# With --emulators: Azurite, the Azure Blob emulator of the cloud-store tests,
# into .tools. Without npm the Azure tests skip.
if [ "${1:-}" = "--emulators" ]; then
  if command -v npm >/dev/null 2>&1; then
    if [ ! -x .tools/node_modules/.bin/azurite-blob ]; then
      npm install --prefix .tools --no-audit --no-fund --silent azurite@3 >/dev/null ||
        echo "azurite install failed: Azure store tests will skip" >&2
    fi
  else
    echo "npm not found: Azure store tests will skip" >&2
  fi
fi

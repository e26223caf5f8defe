#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Quick when all are present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libgtest-dev libgmock-dev
  libsqlite3-dev sqlite3 libcurl4-openssl-dev nlohmann-json3-dev libssl-dev libargon2-dev
  zlib1g-dev libzip-dev libexpat1-dev libbrotli-dev libssh-dev libserialport-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libcpp-httplib-dev libxtst-dev
  xvfb xauth openssh-server openssh-client curl
  chromium
  # Programs the tests start: xwininfo and ImageMagick's import (window test), python3 (its clicks).
  x11-utils imagemagick python3
)
# Node.js and npm: the machine's own when present (its nodejs conflicts with Debian's npm).
command -v node >/dev/null && command -v npm >/dev/null || PACKAGES+=(nodejs npm)

missing=()
for p in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  echo "[install] Debian packages: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm modules of the browser tests (playwright-core only; the browser is Debian's chromium).
# Installed again when the version there is not the pinned one.
root=$(cd "$(dirname "$0")/.." && pwd)
browser="$root/tests/browser"
if [[ -f "$browser/package.json" ]]; then
  pinned=$(node -p 'require(process.argv[1]).dependencies["playwright-core"]' "$browser/package.json")
  present=$(node -p 'require(process.argv[1]).version' "$browser/node_modules/playwright-core/package.json" 2>/dev/null || true)
  if [[ "$present" != "$pinned" ]]; then
    echo "[install] npm modules of the browser tests (playwright-core $pinned)"
    (cd "$browser" && npm ci --no-audit --no-fund --silent)
  fi
fi

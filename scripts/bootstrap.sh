#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need. Idempotent: packages
# already present are skipped, and the package lists are refreshed at most once per run.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache mold pkg-config git ca-certificates curl
  libboost1.81-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libsqlite3-dev
  libcurl4-openssl-dev libssl-dev libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev
  libayatana-appindicator3-dev libpulse-dev libsecret-1-dev libgcr-3-dev libical-dev libx11-dev
  libicu-dev libbrotli-dev libgtest-dev libgmock-dev
  nodejs npm
  xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools pulseaudio pulseaudio-utils espeak-ng sox ffmpeg
  minisign xdg-utils chromium webkit2gtk-driver lsof procps sqlite3 xdotool gstreamer1.0-plugins-good
  python3 python3-numpy python3-yaml
  fonts-noto-color-emoji
  openbox trayer
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node and npm may come from outside Debian on some machines; a working npm is enough.
if command -v npm >/dev/null 2>&1 && command -v node >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi

if ((${#missing[@]})); then
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

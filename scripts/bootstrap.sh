#!/usr/bin/env bash
# Installs the Debian packages the build and the program need; with --tests, also those the tests
# need. Idempotent: packages already present are skipped, and the package lists are refreshed at
# most once per run.
set -euo pipefail

# What building and running the program needs: the tool chain, the libraries it links, the page's
# build tools, and the programs it starts or whose files it uses (ffmpeg for uploads, xdg-open,
# WebKit's media plug-ins for playback, the emoji font). Meeting detection reads /proc itself.
PACKAGES=(
  build-essential cmake ninja-build ccache mold pkg-config git ca-certificates
  libboost1.81-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libsqlite3-dev
  libcurl4-openssl-dev libssl-dev libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev
  libayatana-appindicator3-dev libpulse-dev libsecret-1-dev libgcr-3-dev libical-dev libx11-dev
  libicu-dev libbrotli-dev
  nodejs npm
  dbus ffmpeg xdg-utils gstreamer1.0-plugins-good fonts-noto-color-emoji
)
# What the tests add: their frameworks, a virtual display and window manager, a private sound
# server and keyring, speech and tones, signed fixtures, browsers, and the tools that drive and
# inspect the real program (curl for its health address, ps and pgrep for its processes).
TEST_PACKAGES=(
  libgtest-dev libgmock-dev
  xvfb xauth dbus-x11 gnome-keyring libsecret-tools pulseaudio pulseaudio-utils espeak-ng sox
  minisign chromium webkit2gtk-driver sqlite3 xdotool strace curl procps
  python3 python3-numpy python3-yaml
  openbox trayer x11-utils
)
if [[ "${1:-}" == "--tests" ]]; then
  PACKAGES+=("${TEST_PACKAGES[@]}")
elif [[ -n "${1:-}" ]]; then
  echo "usage: bootstrap.sh [--tests]" >&2
  exit 2
fi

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

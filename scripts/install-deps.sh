#!/usr/bin/env bash
# Installs every build and test dependency from Debian's packages.
# Idempotent: installs only what is missing and refreshes the package
# lists only when something has to be installed.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config mold lld
  # core libraries
  qt6-base-dev qcoro-qt6-dev libcurl4-openssl-dev libssl-dev libre2-dev
  libsimdjson-dev libpugixml-dev libarchive-dev libboost-dev
  libtorrent-rasterbar-dev
  # desktop integration: handler entries and default apps
  desktop-file-utils xdg-utils
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # host tests: gio launches desktop entries, a private session bus
  libglib2.0-bin shared-mime-info dbus-daemon
  # window tests: a fixed font and a real X server for the whole program
  fonts-dejavu-core xvfb xauth x11-utils
  # window services under Xvfb: the clipboard and keys; a window manager that frames windows
  xclip xdotool openbox
  # Qt's own texts (file pickers, standard buttons) in the program's languages
  qt6-translations-l10n
  # video tests: the real yt-dlp and FFmpeg, served to the program as a fake release
  yt-dlp ffmpeg
  # torrent creator tests: libtorrent's own Python creator to compare info-hashes with
  python3-libtorrent
  # web interface in headless chromium; keys typed into the real program at its update question
  chromium chromium-driver python3-selenium xdotool
  # the icon tests compare our path drawing with QtSvg's
  qt6-svg-dev
)

# Extra groups, chosen by the caller: "bench" brings the comparison tools.
for group in "$@"; do
  case "$group" in
    bench) packages+=(nginx aria2 curl python3-libtorrent qbittorrent xdotool valgrind) ;;
    fuzz) packages+=(clang libclang-rt-14-dev) ;;
    *) echo "unknown group: $group" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

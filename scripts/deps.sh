#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the desktop run need.
# Safe to run any number of times: packages already present are skipped.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config git ccache
  libcurl4-openssl-dev nlohmann-json3-dev libssl-dev libicu-dev libfmt-dev libcli11-dev
  # Linux desktop
  libgtk-3-dev libatspi2.0-dev libx11-dev libxi-dev libxtst-dev libxfixes-dev
  libqrencode-dev libayatana-appindicator3-dev
  # the demo provider and the desktop tests' loopback provider
  python3
  # Chinese interface texts and translations need a CJK font
  fonts-wqy-microhei
  # the English word lists that tell typed English from anything else
  wamerican wbritish
  # tests, benchmarks, fuzzing
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  tinyproxy xvfb x11-utils at-spi2-core dbus-x11 xdotool imagemagick
  # two monitors on X11: Xorg's dummy card lays out RandR outputs (Xvfb
  # cannot), xrandr arranges them
  xserver-xorg-core xserver-xorg-video-dummy x11-xserver-utils
  clang libclang-rt-14-dev clang-16 libclang-rt-16-dev
  # the macOS backend's compile and analyzer check (scripts/check_macos.sh)
  libgnustep-gui-dev
  # the applications the apps tests drive (ctest -L apps): browsers, Writer
  # and Calc with their GTK 3 front end (their accessibility goes through GTK),
  # a GTK 3, a GTK 4 and a Qt 5 editor, a mail client, and xclip to own the
  # clipboard as a user's application does
  firefox-esr chromium libreoffice-writer libreoffice-calc libreoffice-gtk3 gedit featherpad
  gnome-text-editor thunderbird xclip
  # the GNOME Wayland tests (ctest -L wayland): a headless GNOME Shell with
  # XWayland for the agent, the remote desktop portal for the paste key,
  # PipeWire beside it, and dconf for the shell's settings (the extension list)
  gnome-shell xwayland xdg-desktop-portal xdg-desktop-portal-gnome pipewire wireplumber
  dconf-service dconf-gsettings-backend libglib2.0-bin
  # sway sessions: the Wayland client library, wayland-scanner and xkbcommon
  # for the agent's own protocol clients; sway, grim and wl-copy for the wayland tests
  libwayland-dev libwayland-bin wayland-protocols libxkbcommon-dev sway grim wl-clipboard
  # KDE Plasma sessions: headless KWin with its portal (Qt's Wayland plugin for
  # the portal's dialogs) and KWrite, the KDE editor the KDE test drives
  kwin-wayland xdg-desktop-portal-kde qtwayland5 kwrite
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "deps: all ${#packages[@]} packages present"
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"

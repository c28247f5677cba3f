# Sourced by the run scripts and CI. Installs the Debian packages Qt needs offscreen
# (tests, scripts) when they are missing, offers install_missing for the package sets
# below, and picks the interpreter ($PY): python3.12, else pyenv's 3.12, else python3.
# The CJK font (found through fontconfig's fc-list) lets the tests and screenshots draw
# the Chinese texts, in widgets and in figures.
qt_libs="libglib2.0-0 libegl1 libgl1 libx11-6 libxkbcommon0 libfontconfig1 libfreetype6 \
fonts-dejavu-core libdbus-1-3 fontconfig fonts-wqy-microhei"
# A window on an X display: what Qt's xcb platform plugin loads, and a font with the
# Chinese soil-type names.
qt_x11_libs="libx11-xcb1 libxcb1 libxcb-cursor0 libxcb-icccm4 libxcb-image0 libxcb-keysyms1 \
libxcb-randr0 libxcb-render0 libxcb-render-util0 libxcb-shape0 libxcb-shm0 libxcb-sync1 \
libxcb-util1 libxcb-xfixes0 libxcb-xkb1 libxkbcommon-x11-0 fonts-wqy-microhei"
# A window on a Wayland display.
qt_wayland_libs="libwayland-client0 libwayland-cursor0 libwayland-egl1 fonts-wqy-microhei"
# A virtual X display and screenshots of it.
x_tools="xvfb xauth imagemagick"

# install_missing PACKAGE...: installs those of the Debian packages that are not
# installed yet (nothing where there is no dpkg/apt-get).
install_missing() {
  command -v dpkg-query >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1 || return 0
  local missing="" p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
  done
  [ -n "$missing" ] || return 0
  echo "Installing the Debian packages Qt needs:$missing ..."
  local sudo=""
  [ "$(id -u)" = 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing >/dev/null
}

install_missing $qt_libs

PY=""
if python3.12 -c 'import sys' >/dev/null 2>&1; then
  PY=python3.12
else
  for cand in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.12*/bin/python3.12; do
    [ -x "$cand" ] && PY=$cand && break
  done
fi
[ -n "$PY" ] || PY=python3

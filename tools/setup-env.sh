# Sourced by the run scripts: installs the Debian libraries Qt needs offscreen and picks
# the interpreter ($PY): python3.12, else pyenv's 3.12, else python3.
qt_libs="libegl1 libgl1 libglib2.0-0 libfontconfig1 libfreetype6 libxkbcommon0 libdbus-1-3 \
libx11-6 libx11-xcb1 libxcb1 libxcb-cursor0 libxrender1 libxi6 libsm6 libice6"
if command -v dpkg >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1; then
  missing=""
  for p in $qt_libs; do dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"; done
  if [ -n "$missing" ]; then
    SUDO=""; [ "$(id -u)" = 0 ] || SUDO="sudo"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing >/dev/null
  fi
fi

PY=""
if python3.12 -c 'import sys' >/dev/null 2>&1; then
  PY=python3.12
else
  for cand in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.12*/bin/python3.12; do
    [ -x "$cand" ] && PY=$cand && break
  done
fi
[ -n "$PY" ] || PY=python3

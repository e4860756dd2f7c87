# Shared by scripts/demo and scripts/test: packages, build, an X display.

QUILLMERE_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$QUILLMERE_ROOT/build}

# Installs the Debian packages that are missing (only as root; otherwise
# says what to install).
ensure_packages() {
  local missing=() pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: ${missing[*]} (install them with apt-get as root)" >&2
    return 1
  fi
  echo "Installing ${missing[*]}"
  apt-get update -q >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >/dev/null
}

BUILD_PACKAGES=(cmake ninja-build g++ freeglut3-dev libglu1-mesa-dev libgl-dev
  libgtest-dev libstb-dev libsquish-dev libturbojpeg0-dev libdeflate-dev libzstd-dev pkg-config
  libqoi-dev libwebp-dev libavif-dev libjxl-dev)

# Configures build/ once and builds the given targets (all when none).
configure_and_build() {
  [ -f "$BUILD_DIR/build.ninja" ] || cmake -S "$QUILLMERE_ROOT" -B "$BUILD_DIR" -G Ninja >/dev/null
  local targets=()
  [ $# -gt 0 ] && targets=(--target "$@")
  cmake --build "$BUILD_DIR" "${targets[@]}"
}

# Starts Xvfb on a free display when there is no display; sets DISPLAY and
# XVFB_PID. Servers are started one at a time (the end-to-end checks take the
# same lock), and without -displayfd, with which Xvfb takes no lock file: a
# server started on a number in use removes the other's socket.
XVFB_PID=
ensure_display() {
  [ -n "${DISPLAY:-}" ] && return 0
  local n lock i
  exec {lock}>>/tmp/quillmere-xvfb-start.lock
  flock "$lock"
  for n in $(seq 90 140); do
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
    XVFB_PID=$!
    for i in $(seq 600); do
      kill -0 "$XVFB_PID" 2>/dev/null || break
      if xdpyinfo -display ":$n" >/dev/null 2>&1; then
        flock -u "$lock"
        exec {lock}>&-
        export DISPLAY=":$n"
        trap 'kill $XVFB_PID 2>/dev/null' EXIT
        return 0
      fi
      sleep 0.05
    done
    kill "$XVFB_PID" 2>/dev/null
  done
  flock -u "$lock"
  exec {lock}>&-
  echo "No free X display number for Xvfb" >&2
  return 1
}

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
  libgtest-dev libbenchmark-dev libstb-dev libsquish-dev)

# Configures build/ once and builds the given targets (all when none).
configure_and_build() {
  [ -f "$BUILD_DIR/build.ninja" ] || cmake -S "$QUILLMERE_ROOT" -B "$BUILD_DIR" -G Ninja >/dev/null
  local targets=()
  [ $# -gt 0 ] && targets=(--target "$@")
  cmake --build "$BUILD_DIR" "${targets[@]}"
}

# Starts Xvfb when there is no display; sets DISPLAY and XVFB_PID. Xvfb
# picks a free display number itself (-displayfd), so runs side by side never
# share, or stop, one another's server.
XVFB_PID=
ensure_display() {
  [ -n "${DISPLAY:-}" ] && return 0
  local number_file number i
  number_file=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$number_file" >/dev/null 2>&1 &
  XVFB_PID=$!
  trap 'kill $XVFB_PID 2>/dev/null' EXIT
  # The number is written once the server accepts connections.
  for i in $(seq 200); do
    [ -s "$number_file" ] && break
    sleep 0.05
  done
  number=$(head -n 1 "$number_file")
  rm -f "$number_file"
  if [ -z "$number" ]; then
    echo "Xvfb did not start" >&2
    return 1
  fi
  export DISPLAY=":$number"
}

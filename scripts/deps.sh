# Installs the Debian packages the build needs, when any is missing. Sourced by scripts/run and scripts/test.
# The fonts draw every language's own name in its script: fonts-noto-core the alphabets and abugidas
# (Ethiopic, the Indic scripts, Khmer, Myanmar, Sinhala, Thai, …), fonts-noto-cjk Chinese, Japanese
# and Korean.
vesk_install_deps() {
  local packages=(cmake ninja-build g++ pkg-config
    qt6-base-dev qt6-base-dev-tools qt6-base-private-dev qt6-svg-dev qt6-multimedia-dev qt6-qpa-plugins libqt6opengl6-dev
    portaudio19-dev libasound2-dev libjack-jackd2-dev libssl-dev libcurl4-openssl-dev libboost-dev nlohmann-json3-dev libicu-dev
    libgtest-dev libgmock-dev libbenchmark-dev xvfb xauth libsonic-dev pulseaudio pulseaudio-utils
    fonts-noto-core fonts-noto-cjk "$@")
  local missing=()
  local p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
}

# Sourced by scripts/test and scripts/run: installs the Debian packages the
# build needs, and only those that are missing, so a warm machine pays nothing.
VEMRO_PACKAGES=(
  cmake ninja-build g++ pkg-config
  # the tests' linker, and a compiler cache that later runs and other clones share
  lld ccache
  nlohmann-json3-dev libfmt-dev libqrcodegencpp-dev libserialport-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # a yardstick for the JSON reader's benchmark only
  libsimdjson-dev
  # mDNS clients and a QR decoder that are not ours, for the tests
  bind9-dnsutils python3 iproute2 zbar-tools
  # the HTTP client of the README's first job, which a test runs as printed,
  # and the JSON tool that wraps its .nc file in the job's JSON
  curl jq
)

vemro_install_packages() {
  local missing=()
  local p
  for p in "${VEMRO_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
}

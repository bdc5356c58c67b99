# Installs the Debian packages that are missing, with one apt-get update first.
# Usage: ensure_packages NAME...
ensure_packages() {
  local missing=()
  local package
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$package")
    fi
  done
  if [ ${#missing[@]} -eq 0 ]; then
    return 0
  fi
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    sudo=(sudo)
  fi
  echo "Installing missing packages: ${missing[*]}" >&2
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# Everything needed to build wattlark and run its tests.
BUILD_PACKAGES=(
  g++ cmake ninja-build pkg-config ccache
  libboost1.81-dev libboost-url1.81-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)
TEST_PEER_PACKAGES=(
  mosquitto mosquitto-clients microsocks tinyproxy openssl procps
)

# Making, checking and installing the Debian package (scripts/package and the tests of the
# packaging label, which ./scripts/test runs): dpkg-shlibdeps, systemd-analyze, groff, lintian.
PACKAGING_PACKAGES=(dpkg-dev file systemd adduser init-system-helpers groff-base lintian)
TEST_PEER_PACKAGES+=("${PACKAGING_PACKAGES[@]}")

# The style gates that ./scripts/test runs (./scripts/format, ./scripts/tidy): versions
# pinned, since another one formats or judges differently. clang-tidy 19 because it parses
# libstdc++ 12's std::expected, which clang 16 does not (see scripts/tidy).
STYLE_PACKAGES=(clang-format-14 clang-tidy-19)

# The fuzz build (./scripts/fuzz): clang 16 and its libFuzzer and sanitizer runtimes.
FUZZ_PACKAGES=(clang-16 libclang-rt-16-dev)

# Measuring speed and footprint (./scripts/bench and ./scripts/soak): callgrind and memcheck,
# GNU time's maximum resident set size, gdb breakpoints on OpenSSL's set-up, strip.
BENCH_PACKAGES=(valgrind time gdb binutils mosquitto openssl python3)

# Every build goes through ccache when it is there (BUILD_PACKAGES brings it): the native,
# sanitizer, fuzz and ARMv7 builds of the same sources, in this clone or another clone on the
# same machine, then cost little after the first time. Paths are taken relative to the
# project, so a fresh clone elsewhere finds what an earlier one compiled. Only the first
# configuration of a build folder reads the launcher.
if command -v ccache >/dev/null 2>&1; then
  export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(pwd -P)}
  export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
fi

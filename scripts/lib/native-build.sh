# shellcheck shell=bash
# The native build that ./scripts/demo and ./scripts/test share. A newcomer runs one after
# the other: the same folder, build type and flags let the second find what the first
# compiled (the demo builds only the program, the tests build the rest). Warnings are errors
# in both, so the first build a newcomer sees prints none. Source after packages.sh.

# Usage: configure_native_build BUILD_DIR
configure_native_build() {
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWATTLARK_WERROR=ON
}

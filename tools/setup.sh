#!/usr/bin/env bash
# Installs the Debian packages listed in deps/*.txt that are missing, then configures and builds
# into the given folder. Sourced by ./run, ./test and tools/fuzz.
set -euo pipefail

kelto_install_deps() {
  local root="$1" missing=() pkg
  while read -r pkg; do
    [ -n "$pkg" ] || continue
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done < <(cat "$root"/deps/*.txt | sed -e 's/#.*//' -e 's/[[:space:]]//g' | sort -u)
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" = 0 ] || sudo="sudo"
    if [ -z "$(ls -A /var/lib/apt/lists 2>/dev/null | grep -v -e lock -e partial -e auxfiles)" ]; then
      $sudo apt-get update -q
    fi
    if ! DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends "${missing[@]}"; then
      $sudo apt-get update -q
      DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends "${missing[@]}"
    fi
  fi
}

# ccache keys on paths relative to the checkout and ignores the working folder, so a fresh clone
# elsewhere on the same machine reuses what an earlier checkout compiled. It caches a compile
# that uses a precompiled header (cmake/Kelto.cmake) only when told that the header's macros and
# times need not be compared (pch_defines, time_macros). It takes a compile's inputs from the
# dependency file the compiler writes anyway (depend mode): otherwise every miss first ran the
# preprocessor over the whole batch, a fifth more CPU for each object of an empty cache.
kelto_ccache_env() {
  local root="$1"
  export CCACHE_BASEDIR="$root"
  export CCACHE_NOHASHDIR=1
  export CCACHE_DEPEND="${CCACHE_DEPEND:-1}"
  export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
}

kelto_configure() {
  local root="$1" build="$2"; shift 2
  kelto_ccache_env "$root"
  cmake -S "$root" -B "$build" -G Ninja "$@" >/dev/null
}

kelto_build() {
  local root="$1" build="$2"; shift 2
  kelto_configure "$root" "$build" "$@"
  cmake --build "$build" -j "$(nproc)"
}

# The test programs (and what they depend on) of the labels that match every given regular
# expression and none given with a leading "!", one target a line. A test program's label is its
# folder's last component; a program named <label>_tests outside such a folder counts too.
kelto_label_targets() {
  local build="$1"; shift
  local target dir name ok re
  while IFS= read -r target; do
    dir="$(basename "$(dirname "$target")")"
    name="$(basename "$target")"; name="${name%_tests}"
    ok=1
    for re in "$@"; do
      if [[ "$re" == !* ]]; then
        re="${re#!}"
        [[ "$dir" =~ $re || "$name" =~ $re ]] && { ok=0; break; }
      else
        [[ "$dir" =~ $re || "$name" =~ $re ]] || { ok=0; break; }
      fi
    done
    if [ "$ok" = 1 ]; then echo "$target"; fi
  done < <(ninja -C "$build" -t targets all 2>/dev/null \
           | sed -n 's/^\([^:]*_tests\): CXX_EXECUTABLE_LINKER.*/\1/p')
}

# The sanitizer tree: clang with AddressSanitizer and UBSan, coverage-instrumented for libFuzzer,
# so the tests and the fuzz harnesses share one build of every library. -O1 and line tables are
# what the sanitizers' reports need; -O2 and full debug information cost a fifth more to compile.
kelto_asan_args=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
                 -DKELTO_ASAN=ON -DKELTO_FUZZ=ON -DKELTO_BENCHMARKS=OFF
                 "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG"
                 "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG")

# The ThreadSanitizer tree (build-tsan/, clang), run by hand or weekly rather than in CI: a data
# race or lock-order report there is a fault in our code. No fuzz harnesses and no benchmarks.
kelto_tsan_args=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
                 -DKELTO_TSAN=ON -DKELTO_FUZZ=OFF -DKELTO_BENCHMARKS=OFF
                 "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG"
                 "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG")

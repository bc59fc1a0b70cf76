# Sourced by the scripts beside it, from the checkout's root: the compiler
# cache settings and the release build of the programs.

# Paths relative to the checkout, so every clone shares one compiler cache; precompiled headers
# need the sloppiness settings to be cached at all.
use_compiler_cache() {
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
  export CCACHE_NOHASHDIR=1
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
}

# Builds the named targets in build/ (release).
build_release() {
  use_compiler_cache
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARLO_TESTS=OFF >/dev/null
  echo "Building the programs in build/ (several minutes the first time)..."
  cmake --build build -j "$(nproc)" --target "$@"
  echo
}

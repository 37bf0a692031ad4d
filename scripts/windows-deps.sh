#!/usr/bin/env bash
# Builds the third-party libraries of the Windows build (x86-64, mingw-w64 with posix threads),
# static, into a prefix, from Debian's own source packages at the versions installed for the
# Linux build. Nothing comes from anywhere but the machine's Debian mirrors.
#
# The prefix lives in a machine-level cache: $WENDREL_WINDOWS_DEPS_CACHE (default
# /var/cache/wendrel/windows-deps), in a folder named after a hash of this script, the source
# package versions and the compiler, so a second run (or another clone on the same machine) finds
# it built. Each library is built once and stamped; a failed run resumes where it stopped.
#
#   windows-deps.sh                 build what is missing, print the prefix on the last line
#   windows-deps.sh --print-prefix  print the prefix only (the toolchain file asks this)
#
# WENDREL_WINDOWS_DEPS_JOBS sets the parallel jobs of each build (default: the processor count).
set -euo pipefail
shopt -s inherit_errexit

host=x86_64-w64-mingw32
cache_root=${WENDREL_WINDOWS_DEPS_CACHE:-/var/cache/wendrel/windows-deps}
jobs=${WENDREL_WINDOWS_DEPS_JOBS:-$(nproc)}
self=$(readlink -f "${BASH_SOURCE[0]}")

# Source package and the installed binary package whose version it must have.
declare -A binary_of=(
  [gmp]=libgmp-dev [nettle]=nettle-dev [gnutls28]=libgnutls28-dev [libsodium]=libsodium-dev
  [ngtcp2]=libngtcp2-dev [c-ares]=libc-ares-dev [curl]=libcurl4-gnutls-dev [fmtlib]=libfmt-dev
  [spdlog]=libspdlog-dev [miniupnpc]=libminiupnpc-dev [libnatpmp]=libnatpmp-dev
  [googletest]=libgtest-dev [cpp-httplib]=libcpp-httplib-dev
)
# NAT-PMP is one of the two port-mapping protocols and is off in the tests and the demo; where the
# mirrors do not serve its source the prefix is completed without it, and said so.
optional=(libnatpmp)
# Header-only libraries taken from their installed packages.
header_packages=(libasio-dev nlohmann-json3-dev libcli11-dev)

die() {
  echo "windows-deps: $*" >&2
  exit 1
}

installed_version() {
  local v
  v=$(dpkg-query -W -f='${db:Status-Abbrev} ${source:Version}' "$1" 2>/dev/null) ||
    die "$1 is not installed (run scripts/install-deps.sh)"
  [[ $v == ii* ]] || die "$1 is not installed (run scripts/install-deps.sh)"
  echo "${v##* }"
}

declare -A version_of
for src in "${!binary_of[@]}"; do
  version_of[$src]=$(installed_version "${binary_of[$src]}")
done

compiler=$host-gcc-posix
command -v "$compiler" >/dev/null || die "$compiler is missing (g++-mingw-w64-x86-64-posix)"

key=$({
  cat "$self"
  for src in $(printf '%s\n' "${!version_of[@]}" | sort); do echo "$src=${version_of[$src]}"; done
  for p in "${header_packages[@]}"; do echo "$p=$(installed_version "$p")"; done
  "$compiler" --version | head -n 1
} | sha256sum | cut -c1-16)
prefix=$cache_root/$key

if [[ ${1:-} == --print-prefix ]]; then
  echo "$prefix"
  exit 0
fi
[[ $# -eq 0 ]] || die "unknown argument: $1"

if ! mkdir -p "$cache_root" 2>/dev/null; then
  # The machine's cache folder is made once by an administrator and then belongs to the user.
  command -v sudo >/dev/null && sudo mkdir -p "$cache_root" && sudo chown "$(id -u):$(id -g)" "$cache_root" ||
    die "cannot create $cache_root (set WENDREL_WINDOWS_DEPS_CACHE)"
fi
# One build of a prefix at a time; another clone waits and then finds it built.
exec 9>"$prefix.lock"
flock 9
stamps=$prefix/.stamps
if [[ -f $prefix/.complete ]]; then
  for stamp in "$stamps"/*; do echo "${stamp##*/} $(cat "$stamp"): cached"; done
  echo "$prefix"
  exit 0
fi

logs=$prefix/.logs
work=$prefix.work
sources=$cache_root/sources
mkdir -p "$stamps" "$logs" "$work" "$sources" "$prefix/lib/pkgconfig" "$prefix/include"

# --- Debian sources ------------------------------------------------------------------------------

# apt-get source needs deb-src entries for the suites the machine installs from.
ensure_deb_src() {
  if apt-cache showsrc gnutls28 2>/dev/null | grep -q '^Package:'; then
    return
  fi
  local sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  local list=/etc/apt/sources.list.d/wendrel-deb-src.sources
  if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
    sed -n '/^Types:/s/.*/Types: deb-src/;p' /etc/apt/sources.list.d/debian.sources |
      "${sudo_cmd[@]}" tee "$list" >/dev/null
  else
    list=/etc/apt/sources.list.d/wendrel-deb-src.list
    grep -hE '^deb\s' /etc/apt/sources.list | sed 's/^deb\s/deb-src /' |
      "${sudo_cmd[@]}" tee "$list" >/dev/null
  fi
  "${sudo_cmd[@]}" apt-get update -q >/dev/null
}

# The source of the installed version; when the mirrors have moved on to a newer Debian revision
# of the same upstream release (the machine was installed before a security update), that one.
source_version() {
  local src=$1 installed=$2 available v best=
  available=$(apt-cache showsrc --only-source "$src" 2>/dev/null | sed -n 's/^Version: //p')
  if grep -qxF -- "$installed" <<<"$available"; then
    echo "$installed"
    return
  fi
  for v in $available; do
    [[ ${v%-*} == "${installed%-*}" ]] || continue
    if [[ -z $best ]] || dpkg --compare-versions "$v" gt "$best"; then
      best=$v
    fi
  done
  [[ -n $best ]] || die "no source of $src ${installed%-*} on the mirrors"
  echo "windows-deps: $src $installed is no longer on the mirrors; building $best" >&2
  echo "$best"
}

# Fetches (once, kept in the cache) and unpacks a source package with Debian's patches applied;
# prints the unpacked folder.
unpack() {
  local src=$1 version dsc
  version=$(source_version "$src" "${version_of[$src]}")
  dsc=$(ls "$sources/${src}_${version#*:}.dsc" 2>/dev/null || true)
  if [[ -z $dsc ]]; then
    if ! (cd "$sources" && apt-get source -q --download-only "$src=$version" >&2); then
      rm -f "$sources/${src}_${version#*:}.dsc"
      echo "windows-deps: apt-get source $src=$version failed" >&2
      exit 3
    fi
    dsc=$sources/${src}_${version#*:}.dsc
  fi
  rm -rf "${work:?}/$src"
  dpkg-source --no-check -x "$dsc" "$work/$src" >/dev/null || die "dpkg-source -x $dsc failed"
  echo "$work/$src"
}

# --- Build environment ---------------------------------------------------------------------------

export CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-ar RANLIB=$host-ranlib STRIP=$host-strip
export CFLAGS="-O2" CXXFLAGS="-O2"
export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH=
unset PKG_CONFIG_SYSROOT_DIR

toolchain=$work/toolchain.cmake
cat >"$toolchain" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $host-gcc-posix)
set(CMAKE_CXX_COMPILER $host-g++-posix)
set(CMAKE_RC_COMPILER $host-windres)
set(CMAKE_FIND_ROOT_PATH $prefix)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF

configure_make() { # configure arguments...
  # Trees whose orig tarball is a plain export have no configure script yet.
  [[ -x configure ]] || autoreconf -fi
  ./configure --host=$host --prefix="$prefix" --libdir="$prefix/lib" --enable-static \
    --disable-shared CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib" "$@"
  make -j"$jobs"
  make install
}

cmake_build() { # cmake arguments...
  cmake -S . -B _build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF "$@"
  cmake --build _build -j "$jobs"
  cmake --install _build
}

# --- The libraries -------------------------------------------------------------------------------

build_gmp() {
  # Debian's tree leaves the documentation out of configure.ac, so it is regenerated.
  autoreconf -fi
  configure_make
}

build_nettle() {
  configure_make --disable-documentation --disable-openssl
}

build_gnutls28() {
  configure_make --with-included-libtasn1 --with-included-unistring --without-p11-kit \
    --without-idn --without-tpm --without-tpm2 --disable-tools --disable-doc --disable-tests \
    --disable-cxx --disable-nls --without-zlib --without-brotli --without-zstd --disable-guile \
    --disable-libdane --disable-manpages
}

build_ngtcp2() {
  cmake_build -DENABLE_LIB_ONLY=ON -DENABLE_GNUTLS=ON -DENABLE_OPENSSL=OFF \
    -DENABLE_SHARED_LIB=OFF -DENABLE_STATIC_LIB=ON
  # The pkg-config files name -lngtcp2 and -lngtcp2_crypto_gnutls.
  cp "$prefix/lib/libngtcp2_static.a" "$prefix/lib/libngtcp2.a"
  cp "$prefix/lib/libngtcp2_crypto_gnutls_static.a" "$prefix/lib/libngtcp2_crypto_gnutls.a"
}

build_libsodium() {
  configure_make
}

build_c-ares() {
  # Debian's backported fixes name a constant that only the Unix headers define.
  CFLAGS="$CFLAGS -DINADDRSZ=4" cmake_build -DCARES_STATIC=ON -DCARES_SHARED=OFF -DCARES_BUILD_TOOLS=OFF -DCARES_BUILD_TESTS=OFF
}

build_curl() {
  # HTTPS through Schannel and the Windows certificate store; no other TLS library.
  cmake_build -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_GNUTLS=OFF \
    -DCURL_USE_MBEDTLS=OFF -DCURL_USE_WOLFSSL=OFF -DCURL_USE_LIBSSH2=OFF -DUSE_NGHTTP2=OFF \
    -DUSE_LIBIDN2=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_DISABLE_LDAP=ON \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF
}

build_fmtlib() {
  cmake_build -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_INSTALL=ON
}

build_spdlog() {
  # As Debian builds it: a compiled library over the separate fmt.
  cmake_build -DSPDLOG_FMT_EXTERNAL=ON -DSPDLOG_BUILD_EXAMPLE=OFF -DSPDLOG_BUILD_TESTS=OFF \
    -DSPDLOG_BUILD_BENCH=OFF -DSPDLOG_BUILD_SHARED=OFF -DSPDLOG_INSTALL=ON \
    -DCMAKE_PREFIX_PATH="$prefix"
}

build_miniupnpc() {
  cmake_build -DUPNPC_BUILD_STATIC=ON -DUPNPC_BUILD_SHARED=OFF -DUPNPC_BUILD_TESTS=OFF \
    -DUPNPC_BUILD_SAMPLE=OFF
}

build_libnatpmp() {
  # The tree's makefile is for Unix hosts; the library is three files.
  local f
  for f in natpmp.c getgateway.c wingettimeofday.c; do
    "$CC" $CFLAGS -DNATPMP_STATICLIB -DENABLE_STRNATPMPERR -c "$f" -o "${f%.c}.o"
  done
  "$AR" rcs libnatpmp.a natpmp.o getgateway.o wingettimeofday.o
  install -m 644 libnatpmp.a "$prefix/lib/"
  install -m 644 natpmp.h natpmp_declspec.h "$prefix/include/"
}

build_googletest() {
  # Windows threads on both sides: gtest's CMake would otherwise compile the library with
  # GTEST_HAS_PTHREAD=1 while the installed headers assume Windows primitives.
  cmake_build -DBUILD_GMOCK=ON -Dgtest_disable_pthreads=ON
}

build_cpp-httplib() {
  # Debian's package holds the compiled form's header; the source's own header is complete.
  install -m 644 httplib.h "$prefix/include/"
  cat >"$prefix/lib/pkgconfig/cpp-httplib.pc" <<EOF
prefix=$prefix
includedir=\${prefix}/include

Name: cpp-httplib
Description: A C++ HTTP/HTTPS server and client library (header only)
Version: ${version_of[cpp-httplib]%%+*}
Libs.private: -lws2_32 -lcrypt32
Cflags: -I\${includedir}
EOF
}

copy_headers() {
  cp -a /usr/include/asio.hpp /usr/include/asio /usr/include/nlohmann /usr/include/CLI \
    "$prefix/include/"
  mkdir -p "$prefix/share/cmake"
  cp -a /usr/share/cmake/nlohmann_json /usr/share/cmake/CLI11 "$prefix/share/cmake/"
}

# Builds one library unless stamped, logging to $logs/NAME.log and timing it.
build() {
  local src=$1 stamp=$stamps/$1 dir start status=0
  local absent="absent ${version_of[$src]:-}"
  if [[ -f $stamp && $(cat "$stamp") == "${version_of[$src]:-headers}" ]]; then
    echo "$src${version_of[$src]:+ ${version_of[$src]}}: cached"
    return
  fi
  if [[ -f $stamp && $(cat "$stamp") == "$absent" ]]; then
    echo "$src ${version_of[$src]}: NOT BUILT, its source is not on the mirrors" >&2
    return
  fi
  start=$(date +%s)
  # Started apart and then waited for: a subshell tested by `if` would run with errexit off.
  (
    if [[ $src == headers ]]; then
      copy_headers
    else
      dir=$(unpack "$src")
      cd "$dir"
      "build_$src"
    fi
  ) >"$logs/$src.log" 2>&1 &
  wait $! || status=$?
  if ((status == 3)) && [[ " ${optional[*]} " == *" $src "* ]]; then
    echo "$absent" >"$stamp"
    echo "$src ${version_of[$src]}: NOT BUILT, its source is not on the mirrors ($logs/$src.log)" >&2
    return
  fi
  if ((status != 0)); then
    tail -n 40 "$logs/$src.log" >&2
    die "$src failed; the whole log is $logs/$src.log"
  fi
  echo "${version_of[$src]:-headers}" >"$stamp"
  rm -rf "${work:?}/$src"
  echo "$src${version_of[$src]:+ ${version_of[$src]}}: built in $(($(date +%s) - start)) s"
}

ensure_deb_src

# The crypto chain is the long one; the others build beside it.
chain() {
  local src
  for src in "$@"; do build "$src"; done
}
total_start=$(date +%s)
chain gmp nettle gnutls28 ngtcp2 &
crypto=$!
chain headers libsodium c-ares fmtlib spdlog curl miniupnpc libnatpmp googletest cpp-httplib &
others=$!
status=0
wait "$crypto" || status=1
wait "$others" || status=1
((status == 0)) || die "a library failed to build"

rm -rf "${work:?}"
touch "$prefix/.complete"
echo "windows-deps: all built in $(($(date +%s) - total_start)) s"
echo "$prefix"

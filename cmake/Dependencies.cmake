# Third-party libraries, all from Debian packages (scripts/install-deps.sh).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2)
pkg_check_modules(NGTCP2_CRYPTO_GNUTLS REQUIRED IMPORTED_TARGET libngtcp2_crypto_gnutls)
pkg_check_modules(SPDLOG REQUIRED IMPORTED_TARGET spdlog)
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# Port mapping: UPnP IGD (miniupnpc) and NAT-PMP (libnatpmp, which ships no pkg-config file).
pkg_check_modules(MINIUPNPC REQUIRED IMPORTED_TARGET miniupnpc)
find_path(NATPMP_INCLUDE_DIR natpmp.h REQUIRED)
find_library(NATPMP_LIBRARY natpmp REQUIRED)
add_library(natpmp INTERFACE)
target_include_directories(natpmp SYSTEM INTERFACE ${NATPMP_INCLUDE_DIR})
target_link_libraries(natpmp INTERFACE ${NATPMP_LIBRARY})

# Standalone Asio is header-only.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(asio INTERFACE)
target_include_directories(asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
# Asio 1.22 recognises C++20 coroutines only under GCC; clang 14 has them too (std <coroutine>).
target_compile_definitions(asio INTERFACE ASIO_HAS_CO_AWAIT=1)
# clang 14 cannot emit the function sanitizer's prologue data for split coroutines ("Cannot
# represent a difference across sections"), so that one check is left out under clang.
target_compile_options(asio INTERFACE $<$<CXX_COMPILER_ID:Clang>:-fno-sanitize=function>)
target_link_libraries(asio INTERFACE Threads::Threads)

if(WENDREL_TESTS)
  find_package(GTest REQUIRED)
endif()

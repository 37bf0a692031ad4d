# Third-party libraries, all from Debian packages (scripts/install-deps.sh); for Windows, the
# same versions built from their Debian sources (scripts/windows-deps.sh).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/WindowsDependencies.cmake)
else()
  pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
  pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
  pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2)
  pkg_check_modules(NGTCP2_CRYPTO_GNUTLS REQUIRED IMPORTED_TARGET libngtcp2_crypto_gnutls)
  pkg_check_modules(SPDLOG REQUIRED IMPORTED_TARGET spdlog)
  pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
  pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  # Port mapping: UPnP IGD (miniupnpc) and NAT-PMP (libnatpmp).
  pkg_check_modules(MINIUPNPC REQUIRED IMPORTED_TARGET miniupnpc)
endif()
# libnatpmp ships no pkg-config file. The Windows libraries may lack it where the mirrors do not
# serve its source (scripts/windows-deps.sh says so): then there is no natpmp target and
# WENDREL_NATPMP is OFF.
find_path(NATPMP_INCLUDE_DIR natpmp.h)
find_library(NATPMP_LIBRARY natpmp)
if(NATPMP_INCLUDE_DIR AND NATPMP_LIBRARY)
  set(WENDREL_NATPMP ON)
  add_library(natpmp INTERFACE)
  target_include_directories(natpmp SYSTEM INTERFACE ${NATPMP_INCLUDE_DIR})
  target_link_libraries(natpmp INTERFACE ${NATPMP_LIBRARY})
  if(WIN32)
    target_compile_definitions(natpmp INTERFACE NATPMP_STATICLIB)
    target_link_libraries(natpmp INTERFACE ws2_32 iphlpapi)
  endif()
elseif(WIN32)
  message(WARNING "libnatpmp is not among the Windows libraries: no NAT-PMP port mapping")
  set(WENDREL_NATPMP OFF)
else()
  message(FATAL_ERROR "libnatpmp not found (libnatpmp-dev)")
endif()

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
if(WIN32)
  # Windows 10 and later; Winsock and its extensions.
  target_compile_definitions(asio INTERFACE _WIN32_WINNT=0x0A00)
  target_link_libraries(asio INTERFACE ws2_32 mswsock)
endif()

if(WENDREL_TESTS)
  find_package(GTest REQUIRED)
endif()

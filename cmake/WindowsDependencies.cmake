# Under the mingw-w64 toolchain: the same targets the Linux build gets from its packages, made
# from the static libraries scripts/windows-deps.sh builds into the toolchain's prefix (pkg-config
# reads that prefix only). A static library brings the libraries it needs itself (pkg-config's
# static lists) and the Windows system libraries below.

# Defines PkgConfig::NAME from MODULE's static flags, with DEFINES for the library's static form
# and SYSTEM_LIBS, the Windows libraries it calls.
function(wendrel_windows_package name module)
  cmake_parse_arguments(ARG "" "" "DEFINES;SYSTEM_LIBS" ${ARGN})
  pkg_check_modules(${name} REQUIRED QUIET ${module})
  add_library(PkgConfig::${name} INTERFACE IMPORTED GLOBAL)
  target_include_directories(PkgConfig::${name} SYSTEM INTERFACE ${${name}_STATIC_INCLUDE_DIRS})
  target_compile_options(PkgConfig::${name} INTERFACE ${${name}_STATIC_CFLAGS_OTHER})
  target_compile_definitions(PkgConfig::${name} INTERFACE ${ARG_DEFINES})
  target_link_libraries(PkgConfig::${name} INTERFACE ${${name}_STATIC_LDFLAGS} ${ARG_SYSTEM_LIBS})
endfunction()

wendrel_windows_package(SODIUM libsodium DEFINES SODIUM_STATIC SYSTEM_LIBS advapi32)
# gnutls.h marks its data (gnutls_free and the other allocator pointers) as imported from the DLL
# on Windows unless it is building GnuTLS itself; the library here is static, so they are linked
# as ordinary data.
wendrel_windows_package(GNUTLS gnutls DEFINES GNUTLS_INTERNAL_BUILD
                        SYSTEM_LIBS ws2_32 crypt32 ncrypt bcrypt)
wendrel_windows_package(NGTCP2 libngtcp2 DEFINES NGTCP2_STATICLIB SYSTEM_LIBS ws2_32)
wendrel_windows_package(NGTCP2_CRYPTO_GNUTLS libngtcp2_crypto_gnutls DEFINES NGTCP2_STATICLIB
                        SYSTEM_LIBS ws2_32 crypt32 ncrypt bcrypt)
wendrel_windows_package(SPDLOG spdlog)
wendrel_windows_package(CARES libcares DEFINES CARES_STATICLIB SYSTEM_LIBS ws2_32 advapi32 iphlpapi)
# HTTPS through Schannel: the Windows certificate store and its security package.
wendrel_windows_package(CURL libcurl DEFINES CURL_STATICLIB
                        SYSTEM_LIBS ws2_32 crypt32 secur32 bcrypt advapi32 normaliz)
wendrel_windows_package(HTTPLIB cpp-httplib SYSTEM_LIBS ws2_32 crypt32)
wendrel_windows_package(MINIUPNPC miniupnpc DEFINES MINIUPNP_STATICLIB SYSTEM_LIBS ws2_32 iphlpapi)

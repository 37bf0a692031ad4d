# Toolchain for Windows x86-64 with mingw-w64 (posix threads, so std::thread and asio work),
# linked statically, against the libraries scripts/windows-deps.sh builds; the programs run
# under wine (scripts/wine-run.sh), which is how CTest starts the tests.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
get_filename_component(_wendrel_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

# The libraries' prefix: given (cache or environment), or the one the script would build for
# the installed source versions and its own recipe.
if(NOT WENDREL_WINDOWS_PREFIX AND DEFINED ENV{WENDREL_WINDOWS_PREFIX})
  set(WENDREL_WINDOWS_PREFIX "$ENV{WENDREL_WINDOWS_PREFIX}")
endif()
if(NOT WENDREL_WINDOWS_PREFIX)
  execute_process(
    COMMAND bash "${_wendrel_root}/scripts/windows-deps.sh" --print-prefix
    OUTPUT_VARIABLE WENDREL_WINDOWS_PREFIX
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _wendrel_prefix_result)
  if(NOT _wendrel_prefix_result EQUAL 0)
    message(FATAL_ERROR "scripts/windows-deps.sh --print-prefix failed")
  endif()
endif()
if(NOT EXISTS "${WENDREL_WINDOWS_PREFIX}/.complete")
  message(FATAL_ERROR "The Windows libraries are not built in ${WENDREL_WINDOWS_PREFIX}: "
                      "run scripts/windows-deps.sh (scripts/install-deps.sh runs it)")
endif()
set(WENDREL_WINDOWS_PREFIX "${WENDREL_WINDOWS_PREFIX}" CACHE PATH "The Windows libraries' prefix")
# Checks that CMake compiles in throwaway projects see the same prefix without asking again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES WENDREL_WINDOWS_PREFIX)

set(CMAKE_FIND_ROOT_PATH "${WENDREL_WINDOWS_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config reads the prefix's files only, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${WENDREL_WINDOWS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# One self-contained .exe: the compiler's runtime, the C++ library and winpthreads inside.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

set(CMAKE_CROSSCOMPILING_EMULATOR "${_wendrel_root}/scripts/wine-run.sh")

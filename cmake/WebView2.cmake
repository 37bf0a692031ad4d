# The WebView2 SDK for the Windows build: restored by scripts/webview2-sdk.sh (one pinned NuGet
# version) at configure time. `webview2_sdk` carries WebView2.h (with a shim for the header name
# mingw-w64 spells in lower case); WEBVIEW2_LOADER_DLL is the loader the program loads at run
# time, copied beside it by `wendrel_copy_webview2_loader(TARGET)`.
if(NOT WEBVIEW2_PACKAGE_DIR)
  execute_process(
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/webview2-sdk.sh
    OUTPUT_VARIABLE _webview2_out
    RESULT_VARIABLE _webview2_result)
  if(NOT _webview2_result EQUAL 0)
    message(FATAL_ERROR "scripts/webview2-sdk.sh could not restore the WebView2 SDK")
  endif()
  string(STRIP "${_webview2_out}" _webview2_out)
  string(REGEX REPLACE ".*\n" "" _webview2_out "${_webview2_out}")
  set(WEBVIEW2_PACKAGE_DIR "${_webview2_out}" CACHE PATH "The restored WebView2 NuGet package")
endif()
set(WEBVIEW2_LOADER_DLL "${WEBVIEW2_PACKAGE_DIR}/build/native/x64/WebView2Loader.dll")

if(NOT TARGET webview2_sdk)
  add_library(webview2_sdk INTERFACE)
  target_include_directories(webview2_sdk SYSTEM INTERFACE
    ${PROJECT_SOURCE_DIR}/cmake/webview2-shim ${WEBVIEW2_PACKAGE_DIR}/build/native/include)
  # The header's MSVC pragmas mean nothing to GCC.
  target_compile_options(webview2_sdk INTERFACE -Wno-unknown-pragmas)
endif()

function(wendrel_copy_webview2_loader target)
  # From the cached package folder, so that any directory may call this.
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different
            ${WEBVIEW2_PACKAGE_DIR}/build/native/x64/WebView2Loader.dll $<TARGET_FILE_DIR:${target}>
    VERBATIM)
endfunction()

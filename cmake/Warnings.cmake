# Warnings for the project's own targets.
function(wendrel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wnon-virtual-dtor
                                           -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual
                                           -Wconversion -Wsign-conversion)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12 reports Asio's coroutine frames, whose operator new and delete are its own class
    # members, as mismatched allocations once they are inlined in optimised builds.
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
  endif()
  if(WENDREL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Warnings for the project's own targets.
function(wendrel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wnon-virtual-dtor
                                           -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual
                                           -Wconversion -Wsign-conversion -Wnull-dereference)
  if(WENDREL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

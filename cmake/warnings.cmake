# Warnings for the project's own targets; applied per target so third-party code stays quiet.
function(vantoril_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual
    -Wnull-dereference -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
  if(VANTORIL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
option(VANTORIL_WERROR "Treat warnings as errors" OFF)

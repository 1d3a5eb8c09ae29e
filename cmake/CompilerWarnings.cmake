# Warnings are gathered here so every target gets the same set.
option(HMG_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)

function(hmg_set_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wnon-virtual-dtor
                                             -Woverloaded-virtual -Wpedantic)
    if(HMG_WARNINGS_AS_ERRORS)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()

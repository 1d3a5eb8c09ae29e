# Warnings are gathered here so every target gets the same set.
option(HMG_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)

function(hmg_set_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wnon-virtual-dtor
                                             -Woverloaded-virtual -Wpedantic)
    # GCC 12 reports false overlaps inside libstdc++'s std::string at -O2/-O3
    # (GCC bug 105651); the warning says nothing about our code there.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
        target_compile_options(${target} PRIVATE -Wno-restrict)
    endif()
    if(HMG_WARNINGS_AS_ERRORS)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()

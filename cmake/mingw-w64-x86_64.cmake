# Cross build for 64-bit Windows with Debian's MinGW-w64 (the posix thread
# model, which has std::thread). Programs are linked statically so that they run
# from a bare folder, without the MinGW runtime DLLs beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(HMG_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${HMG_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HMG_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${HMG_MINGW_PREFIX}-windres)

# Libraries and headers only from the MinGW tree; programs (the build's own
# tools) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${HMG_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test programs run under Wine, in a throw-away prefix of the build's own
# (scripts/wine-run.sh), removed again at the end of each ctest run.
set(HMG_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh --prefix ${HMG_WINE_PREFIX})

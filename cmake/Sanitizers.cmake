# AddressSanitizer with UBSan, or ThreadSanitizer: they cannot be combined.
set(HMG_SANITIZER "" CACHE STRING "Sanitizer build: empty, 'address' or 'thread'")

if(HMG_SANITIZER STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
elseif(HMG_SANITIZER STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    # Asio uses std::atomic_thread_fence, which ThreadSanitizer does not model;
    # GCC warns at every use. Should that ever yield a false report inside
    # Asio, it shows in the run and is suppressed there, not here.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        add_compile_options(-Wno-tsan)
    endif()
    add_link_options(-fsanitize=thread)
elseif(NOT HMG_SANITIZER STREQUAL "")
    message(FATAL_ERROR "Unknown HMG_SANITIZER '${HMG_SANITIZER}'")
endif()

# The fuzz targets: every library gets libFuzzer's coverage counters; only the
# targets themselves link its main (fuzz/CMakeLists.txt).
if(HMG_BUILD_FUZZ)
    if(NOT HMG_SANITIZER STREQUAL "address")
        message(FATAL_ERROR "HMG_BUILD_FUZZ needs HMG_SANITIZER=address")
    endif()
    add_compile_options(-fsanitize=fuzzer-no-link)
endif()

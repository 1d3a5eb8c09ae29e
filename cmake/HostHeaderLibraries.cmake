# The header-only libraries (CLI11, standalone Asio, nlohmann-json) for a cross
# build, taken from the host's Debian packages. Only these libraries' own
# folders are put on the include path, through a folder of links in the build
# tree, so that no other host header (glibc's above all) can be picked up.
set(HMG_HOST_INCLUDE_DIR /usr/include CACHE PATH "Where the host's header-only libraries are")
set(HMG_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${HMG_HOST_HEADERS})
foreach(entry asio.hpp asio CLI nlohmann)
    if(NOT EXISTS ${HMG_HOST_INCLUDE_DIR}/${entry})
        message(FATAL_ERROR "${HMG_HOST_INCLUDE_DIR}/${entry} is missing: install libasio-dev, "
                            "libcli11-dev and nlohmann-json3-dev")
    endif()
    file(CREATE_LINK ${HMG_HOST_INCLUDE_DIR}/${entry} ${HMG_HOST_HEADERS}/${entry} SYMBOLIC)
endforeach()

add_library(hmg_host_headers INTERFACE)
target_include_directories(hmg_host_headers SYSTEM INTERFACE ${HMG_HOST_HEADERS})

add_library(CLI11::CLI11 INTERFACE IMPORTED)
target_link_libraries(CLI11::CLI11 INTERFACE hmg_host_headers)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_link_libraries(nlohmann_json::nlohmann_json INTERFACE hmg_host_headers)

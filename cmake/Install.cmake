# What `cmake --install` puts on a system, and the Debian package CPack makes of it.
# With the window the package is hmg-simulator; without it (HMG_WITH_WINDOW=OFF)
# the lighter hmg-simulator-headless, which needs no Qt. Both install
# /usr/bin/hmg-simulator, so that scripts and documents name one program: they
# conflict with each other and each replaces the other.
include(GNUInstallDirs)

set(HMG_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

# The man page carries the project's version and describes the window only in the
# package that has it; Debian wants it compressed.
include(ManPage)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${HMG_PACKAGING_DIR}/hmg-simulator.1)
hmg_make_man_page(${HMG_PACKAGING_DIR}/hmg-simulator.1 ${PROJECT_BINARY_DIR}/packaging/hmg-simulator.1
                  ${PROJECT_VERSION} ${HMG_WITH_WINDOW})
find_program(HMG_GZIP gzip REQUIRED)
add_custom_command(
    OUTPUT ${PROJECT_BINARY_DIR}/packaging/hmg-simulator.1.gz
    COMMAND ${HMG_GZIP} -9 -n -f -k ${PROJECT_BINARY_DIR}/packaging/hmg-simulator.1
    DEPENDS ${PROJECT_BINARY_DIR}/packaging/hmg-simulator.1
    COMMENT "Compressing the man page")
add_custom_target(hmg_man_page ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/hmg-simulator.1.gz)
install(FILES ${PROJECT_BINARY_DIR}/packaging/hmg-simulator.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# README and the documents side by side, so that the man page can name
# share/doc/hmg-simulator/control.md. The README's links into docs/ point
# beside it there, where its pictures lie as well.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/README.md)
file(READ ${PROJECT_SOURCE_DIR}/README.md HMG_README)
string(REPLACE "](docs/" "](" HMG_README "${HMG_README}")
file(WRITE ${PROJECT_BINARY_DIR}/packaging/README.md "${HMG_README}")
install(FILES ${PROJECT_BINARY_DIR}/packaging/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
file(GLOB HMG_DOCUMENTS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md
     ${PROJECT_SOURCE_DIR}/docs/*.png)
install(FILES ${HMG_DOCUMENTS} DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(EXISTS ${PROJECT_SOURCE_DIR}/examples)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
            USE_SOURCE_PERMISSIONS PATTERN "__pycache__" EXCLUDE PATTERN ".pytest_cache" EXCLUDE
            PATTERN "*.pyc" EXCLUDE)
endif()

if(HMG_WITH_WINDOW)
    # hmg-simulator.png is rendered from the SVG (librsvg2-bin):
    #   rsvg-convert -w 48 -h 48 packaging/hmg-simulator.svg -o packaging/hmg-simulator.png
    install(FILES ${HMG_PACKAGING_DIR}/hmg-simulator.desktop
            DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
    install(FILES ${HMG_PACKAGING_DIR}/hmg-simulator.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/48x48/apps)
    install(FILES ${HMG_PACKAGING_DIR}/hmg-simulator.svg
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
endif()

# The Debian package. Its texts hold no semicolon, which would split them into CMake lists.
# Both recommend python3-hmg-simulator (built by scripts/package.sh): the client and
# pytest plugin most users drive the program with.
if(HMG_WITH_WINDOW)
    set(CPACK_PACKAGE_NAME hmg-simulator)
    set(HMG_OTHER_PACKAGE hmg-simulator-headless)
    set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
        "stand-in for the HMG lactate measuring device on a serial port")
    # The window cannot open without a platform plugin; shlibdeps does not see plugins.
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
    set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-dejavu-core, python3-hmg-simulator")
    string(CONCAT HMG_PACKAGE_VARIANT
           "This package has the window, in which an operator composes measurements,\n"
           "and the headless mode. hmg-simulator-headless is the same program without\n"
           "the window and without Qt. The two packages replace each other.")
else()
    set(CPACK_PACKAGE_NAME hmg-simulator-headless)
    set(HMG_OTHER_PACKAGE hmg-simulator)
    set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
        "stand-in for the HMG lactate device on a serial port, no window, no Qt")
    set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3-hmg-simulator")
    string(CONCAT HMG_PACKAGE_VARIANT
           "This package is the program without its window, for CI images and servers:\n"
           "it needs no Qt and no display. The package hmg-simulator adds the window.\n"
           "The two packages replace each other.")
endif()
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "hmg-simulator plays the HMG lactate measuring device on an RS-232 port, a\n"
       "USB serial adapter or a virtual null-modem cable, so that PC software\n"
       "written for the device can be developed and tested without it. It keeps a\n"
       "simulated memory of 250 measurements and answers the PC's commands byte for\n"
       "byte as the device does. A control channel (JSON lines) lets a test program\n"
       "drive it.\n"
       "\n"
       "${HMG_PACKAGE_VARIANT}")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "hmg-simulator developers")
set(CPACK_PACKAGE_CONTACT "hmg-simulator developers <hmg-simulator@localhost>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONFLICTS ${HMG_OTHER_PACKAGE})
set(CPACK_DEBIAN_PACKAGE_REPLACES ${HMG_OTHER_PACKAGE})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)

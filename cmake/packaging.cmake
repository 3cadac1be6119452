# What `make install` puts beside the programs, and the Debian package that
# `make package` builds from the same install rules.

install(FILES ${PROJECT_SOURCE_DIR}/man/Fetchstamp.1 ${PROJECT_SOURCE_DIR}/man/Reelpeek.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME fetchstamp)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Fetchstamp developers")
set(CPACK_PACKAGE_CONTACT "Fetchstamp developers <dev@fetchstamp.local>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "timecode answers for QuickTime movies, exact to the frame")
set(CPACK_PACKAGE_DESCRIPTION
    "Fetchstamp converts between movie time and the timecode of a QuickTime movie's\n"
    "timecode track, prints the track's rate and first and last timecode, and saves\n"
    "the frame shown at a time as PNG. Reelpeek prints the timecode track's\n"
    "definition for a person.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends from the ELF files in the package (dpkg-shlibdeps). The picture
# module is one of them, so FFmpeg's and zlib's packages are listed although
# Fetchstamp itself only dlopens the module.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

include(CPack)

# What `make install` puts beside the programs, and the Debian packages that
# `make package` builds from the same install rules: fetchstamp (the
# programs), fetchstamp-framegrab (the picture module, which alone pulls in
# FFmpeg) and, where the Python module is built, python3-fetchstamp. debian/
# builds the same with debhelper.

# The packaging files: the maintainer comes from the changelog, which must
# name this version first, as the man pages must.
set(debian ${PROJECT_SOURCE_DIR}/debian)
file(STRINGS ${debian}/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^fetchstamp \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "debian/changelog starts with '${changelog_top}', "
                      "not with version ${PROJECT_VERSION}")
endif()
foreach(page IN ITEMS Fetchstamp Reelpeek)
  file(STRINGS ${PROJECT_SOURCE_DIR}/man/${page}.1 page_title REGEX "^\\.TH " LIMIT_COUNT 1)
  if(NOT page_title MATCHES "\"Fetchstamp ${PROJECT_VERSION}\"")
    message(FATAL_ERROR "man/${page}.1 is not for version ${PROJECT_VERSION}: ${page_title}")
  endif()
endforeach()
file(STRINGS ${debian}/changelog changelog_trailer REGEX "^ -- " LIMIT_COUNT 1)
string(REGEX REPLACE "^ -- (.*>)  .*$" "\\1" FETCHSTAMP_MAINTAINER "${changelog_trailer}")

# Man pages and changelog compressed as Debian ships them: -n keeps the name
# and time out of the file, so a rebuild gives the same bytes.
set(compressed)
foreach(source IN ITEMS man/Fetchstamp.1 man/Reelpeek.1 debian/changelog)
  cmake_path(GET source FILENAME name)
  set(copy ${PROJECT_BINARY_DIR}/compressed/${name})
  add_custom_command(OUTPUT ${copy}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/${source} ${copy}
    COMMAND gzip -9nf ${copy}
    DEPENDS ${PROJECT_SOURCE_DIR}/${source}
    COMMENT "Compressing ${source}")
  list(APPEND compressed ${copy}.gz)
endforeach()
add_custom_target(compressed-docs ALL DEPENDS ${compressed})

install(FILES ${PROJECT_BINARY_DIR}/compressed/Fetchstamp.1.gz
              ${PROJECT_BINARY_DIR}/compressed/Reelpeek.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT fetchstamp)

# Each package's copyright, changelog, and ELF files (relative to the prefix).
set(fetchstamp_package fetchstamp)
set(fetchstamp_elf ${CMAKE_INSTALL_BINDIR}/Fetchstamp ${CMAKE_INSTALL_BINDIR}/Reelpeek)
set(framegrab_package fetchstamp-framegrab)
set(framegrab_elf ${CMAKE_INSTALL_LIBDIR}/fetchstamp/fetchstamp-picture.so)
set(components fetchstamp framegrab)
if(FETCHSTAMP_PYTHON_BUILT)
  set(python_package python3-fetchstamp)
  set(python_elf ${FETCHSTAMP_PYTHON_MODULE_FILE})
  list(APPEND components python)
endif()
foreach(component IN LISTS components)
  install(FILES ${debian}/copyright ${PROJECT_BINARY_DIR}/compressed/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${${component}_package}
          COMPONENT ${component})
  # A stripped install (cpack, `cmake --install --strip`) also loses the
  # compiler's .comment and any .note section, as dh_strip removes them.
  foreach(file IN LISTS ${component}_elf)
    install(CODE "
      if(CMAKE_INSTALL_DO_STRIP)
        execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${file}\"
                        COMMAND_ERROR_IS_FATAL ANY)
      endif()" COMPONENT ${component})
  endforeach()
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${components})
set(CPACK_PACKAGE_NAME fetchstamp)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Fetchstamp developers")
set(CPACK_PACKAGE_CONTACT "${FETCHSTAMP_MAINTAINER}")
# Each package's description below starts with its own summary line.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE fetchstamp)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends from each package's own ELF files (dpkg-shlibdeps): the C and C++
# runtimes for the programs, FFmpeg and zlib as well for the module.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_FETCHSTAMP_PACKAGE_NAME fetchstamp)
# libdeflate0, and zlib1g (priority required, so on every system) where it
# is missing, only for compressed movie boxes, which movie/ opens at run time.
set(CPACK_DEBIAN_FETCHSTAMP_PACKAGE_RECOMMENDS "fetchstamp-framegrab, libdeflate0, zlib1g")
set(CPACK_DEBIAN_FETCHSTAMP_DESCRIPTION [[
timecode answers for QuickTime movies, exact to the frame
Fetchstamp converts between movie time and the timecode of a QuickTime or
MP4 movie's timecode track, and prints the track's rate and its first and
last timecode, for scripts and other programs. Reelpeek prints the timecode
track's definition for a person.
.
With fetchstamp-framegrab, Fetchstamp also saves the frame shown at a movie
time as PNG.]])

set(CPACK_DEBIAN_FRAMEGRAB_PACKAGE_NAME fetchstamp-framegrab)
# The module's interface is Fetchstamp's own, version for version.
# libavformat is loaded by its soname for formats the module has no codec
# table entry for, so the shared library dependencies do not name it.
get_property(framegrab_dlopened GLOBAL PROPERTY FETCHSTAMP_DLOPENED_PACKAGES)
set(CPACK_DEBIAN_FRAMEGRAB_PACKAGE_DEPENDS "fetchstamp (= ${PROJECT_VERSION})")
foreach(package IN LISTS framegrab_dlopened)
  string(APPEND CPACK_DEBIAN_FRAMEGRAB_PACKAGE_DEPENDS ", ${package}")
endforeach()
set(CPACK_DEBIAN_FRAMEGRAB_DESCRIPTION [[
frame grab for Fetchstamp: the frame shown at a movie time as PNG
The picture module that Fetchstamp loads for -framegrab: it decodes the
frame that a QuickTime or MP4 movie shows at a movie time with FFmpeg and
saves it as PNG. The timecode modes never load it.]])

# The module is built for one Python: its minor version, as dh_python3
# writes the dependency. NumPy only for arrays, which callers bring. The
# Dask example goes with the module's documentation.
if(FETCHSTAMP_PYTHON_BUILT)
  string(REPLACE "." ";" python_version_parts ${FETCHSTAMP_PYTHON_VERSION})
  list(GET python_version_parts 1 python_minor)
  math(EXPR python_next "${python_minor} + 1")
  install(PROGRAMS ${PROJECT_SOURCE_DIR}/examples/dask_batch.py
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/python3-fetchstamp/examples COMPONENT python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-fetchstamp)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  # The grabs load the picture module through a link beside the extension.
  string(CONCAT CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
         "fetchstamp-framegrab (= ${PROJECT_VERSION}), python3 (<< 3.${python_next}), "
         "python3 (>= ${FETCHSTAMP_PYTHON_VERSION}~), python3:any")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS "python3-numpy")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-distributed")
  set(CPACK_DEBIAN_PYTHON_DESCRIPTION [[
timecode answers for QuickTime movies in Python
The Python module fetchstamp (import fetchstamp): open a QuickTime or MP4
movie once, and ask it what Fetchstamp's modes answer (the timecode at a
movie time, the movie time of a timecode, exactly as a fraction too, the
track's rate and its first and last timecode, the frame shown at a time
as a NumPy array or a PNG file) without starting a process per question.
Lists and NumPy arrays of questions are answered in one call, and threads
read movies in parallel.
.
Failures raise exceptions that carry Fetchstamp's error codes.]])
endif()

include(CPack)

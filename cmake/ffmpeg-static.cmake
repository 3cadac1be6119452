# FFmpeg linked into the picture module (-DFETCHSTAMP_FFMPEG=static): Debian's
# FFmpeg 5.1 source with Debian's patches, configured for the decoders,
# parsers and demuxer the module uses and nothing else, so that the module
# loads without the hundred libraries Debian's libavcodec brings. That copy
# gets no Debian security updates: the default stays Debian's shared FFmpeg.
#
# The tarballs are fetched once with apt-get source into
# FETCHSTAMP_FFMPEG_CACHE (or taken from FETCHSTAMP_FFMPEG_SOURCE_DIR) and
# checked against the checksums of Debian's .dsc; the built libraries land there too,
# under a key of the source and the whole configure line, and every build
# tree configured the same way reuses them.
#
# Sets FETCHSTAMP_FFMPEG_INCLUDE_DIR, FETCHSTAMP_FFMPEG_LIBRARIES (in link
# order, with what they need) and, while the libraries are still to be built,
# the target ffmpeg_static.
include(ExternalProject)
include(ProcessorCount)

if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(cache_default "$ENV{XDG_CACHE_HOME}/fetchstamp")
else()
  set(cache_default "$ENV{HOME}/.cache/fetchstamp")
endif()
set(FETCHSTAMP_FFMPEG_CACHE "${cache_default}" CACHE PATH
    "Where the static FFmpeg's source is downloaded and its libraries are built, shared by every build tree")
set(FETCHSTAMP_FFMPEG_SOURCE_DIR "" CACHE PATH
    "A folder holding FFmpeg's two source tarballs, for machines whose apt cannot reach Debian's sources")
option(FETCHSTAMP_FFMPEG_ASM "The static FFmpeg's x86 assembly (needs nasm)" ON)
ProcessorCount(cores)
if(DEFINED ENV{CMAKE_BUILD_PARALLEL_LEVEL})
  set(cores $ENV{CMAKE_BUILD_PARALLEL_LEVEL})
endif()
set(FETCHSTAMP_FFMPEG_JOBS ${cores} CACHE STRING "Parallel jobs of the static FFmpeg's make")

# From ffmpeg_5.1.9-0+deb12u1.dsc, the version of Debian 12's libavcodec59.
set(ffmpeg_version 5.1.9)
set(ffmpeg_apt_version 7:${ffmpeg_version}-0+deb12u1)
set(ffmpeg_orig ffmpeg_${ffmpeg_version}.orig.tar.xz)
set(ffmpeg_orig_sha256 d9b593bb2ba93d4b50f74177e0cdcd41747e708596367deed0c30348a71dd176)
set(ffmpeg_debian ffmpeg_${ffmpeg_version}-0+deb12u1.debian.tar.xz)
set(ffmpeg_debian_sha256 71b20472ecd2764bc98e3229d34c0f7c8dcfe4a6cbacc23fd5604c23bac04632)

# Downloaded code is never used unchecked: a file in the cache whose checksum
# is not the pinned one stops the configure (it is not replaced, as it may be
# a sign of something worse than a broken download).
function(fetchstamp_ffmpeg_check path sha256)
  file(SHA256 "${path}" got)
  if(NOT got STREQUAL sha256)
    message(FATAL_ERROR "${path} has SHA-256 ${got}, not the pinned ${sha256}: "
                        "check where it came from, remove it and configure again")
  endif()
endfunction()

# The source package comes through apt, from the archives this machine's apt
# already uses (their signed indexes check the files as well), in a private
# apt setup of their deb-src twins: no system state is read but the sources
# and keys, none is written, so it needs no root.
function(fetchstamp_ffmpeg_apt_source work)
  find_program(FETCHSTAMP_APT_GET apt-get)
  if(NOT FETCHSTAMP_APT_GET)
    message(FATAL_ERROR "The static FFmpeg's source comes through apt-get, which this machine lacks: "
                        "put ${ffmpeg_orig} and ${ffmpeg_debian} in a folder and configure with "
                        "-DFETCHSTAMP_FFMPEG_SOURCE_DIR=<folder>")
  endif()
  file(REMOVE_RECURSE "${work}")
  file(MAKE_DIRECTORY "${work}/sources.list.d" "${work}/lists/partial" "${work}/cache/archives/partial"
                      "${work}/download")
  set(sources "")
  if(EXISTS /etc/apt/sources.list)
    file(READ /etc/apt/sources.list text)
    string(REGEX REPLACE "\ndeb([ \t])" "\ndeb-src\\1" text "\n${text}")
    file(WRITE "${work}/sources.list" "${text}")
    string(APPEND sources "${text}")
  else()
    file(WRITE "${work}/sources.list" "")
  endif()
  file(GLOB parts /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources)
  foreach(part IN LISTS parts)
    file(READ "${part}" text)
    if(part MATCHES "\\.sources$")
      string(REGEX REPLACE "\n[Tt]ypes:[^\n]*" "\nTypes: deb-src" text "\n${text}")
    else()
      string(REGEX REPLACE "\ndeb([ \t])" "\ndeb-src\\1" text "\n${text}")
    endif()
    get_filename_component(name "${part}" NAME)
    file(WRITE "${work}/sources.list.d/${name}" "${text}")
    string(APPEND sources "${text}")
  endforeach()
  if(NOT sources MATCHES "deb-src")
    message(FATAL_ERROR "This machine's apt has no archive configured to take deb-src from: "
                        "put ${ffmpeg_orig} and ${ffmpeg_debian} in a folder and configure with "
                        "-DFETCHSTAMP_FFMPEG_SOURCE_DIR=<folder>")
  endif()
  set(apt "${FETCHSTAMP_APT_GET}" -q
      -o "Dir::Etc::SourceList=${work}/sources.list"
      -o "Dir::Etc::SourceParts=${work}/sources.list.d"
      -o "Dir::State::Lists=${work}/lists"
      -o "Dir::Cache=${work}/cache"
      -o "Dir::Cache::Archives=${work}/cache/archives")
  message(STATUS "Fetching FFmpeg ${ffmpeg_apt_version}'s source through apt into ${FETCHSTAMP_FFMPEG_CACHE}")
  foreach(step update "source;--download-only;ffmpeg=${ffmpeg_apt_version}")
    execute_process(COMMAND ${apt} ${step} WORKING_DIRECTORY "${work}/download"
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
      list(GET step 0 what)
      message(FATAL_ERROR "apt-get ${what} for FFmpeg's source failed:\n${out}\n"
                          "Without deb-src access, put ${ffmpeg_orig} and ${ffmpeg_debian} in a folder "
                          "and configure with -DFETCHSTAMP_FFMPEG_SOURCE_DIR=<folder>")
    endif()
  endforeach()
endfunction()

if(FETCHSTAMP_FFMPEG_SOURCE_DIR)
  set(orig_path "${FETCHSTAMP_FFMPEG_SOURCE_DIR}/${ffmpeg_orig}")
  set(debian_path "${FETCHSTAMP_FFMPEG_SOURCE_DIR}/${ffmpeg_debian}")
  foreach(path IN ITEMS "${orig_path}" "${debian_path}")
    if(NOT EXISTS "${path}")
      message(FATAL_ERROR "FETCHSTAMP_FFMPEG_SOURCE_DIR has no ${path}")
    endif()
  endforeach()
else()
  file(MAKE_DIRECTORY "${FETCHSTAMP_FFMPEG_CACHE}")
  set(orig_path "${FETCHSTAMP_FFMPEG_CACHE}/${ffmpeg_orig}")
  set(debian_path "${FETCHSTAMP_FFMPEG_CACHE}/${ffmpeg_debian}")
  # A wrong file already there stops the configure before apt runs at all.
  set(missing "")
  foreach(path IN ITEMS "${orig_path}" "${debian_path}")
    if(EXISTS "${path}")
      if(path STREQUAL orig_path)
        fetchstamp_ffmpeg_check("${path}" ${ffmpeg_orig_sha256})
      else()
        fetchstamp_ffmpeg_check("${path}" ${ffmpeg_debian_sha256})
      endif()
    else()
      list(APPEND missing "${path}")
    endif()
  endforeach()
  if(missing)
    set(work "${FETCHSTAMP_FFMPEG_CACHE}/apt")
    fetchstamp_ffmpeg_apt_source("${work}")
    foreach(path IN LISTS missing)
      get_filename_component(name "${path}" NAME)
      if(NOT EXISTS "${work}/download/${name}")
        message(FATAL_ERROR "apt-get source fetched no ${name}: is ${ffmpeg_apt_version} still in the archive?")
      endif()
      # Checked before it takes its place in the cache, so a wrong one is
      # never kept.
      if(name STREQUAL ffmpeg_orig)
        fetchstamp_ffmpeg_check("${work}/download/${name}" ${ffmpeg_orig_sha256})
      else()
        fetchstamp_ffmpeg_check("${work}/download/${name}" ${ffmpeg_debian_sha256})
      endif()
      file(RENAME "${work}/download/${name}" "${path}")
    endforeach()
    file(REMOVE_RECURSE "${work}")
  endif()
endif()
fetchstamp_ffmpeg_check("${orig_path}" ${ffmpeg_orig_sha256})
fetchstamp_ffmpeg_check("${debian_path}" ${ffmpeg_debian_sha256})

# Debian's patches, in the order of their series. Today one: a revert in the
# range coder that FFV1's decoder uses, so it is applied (as every later one
# is, the copy is Debian's FFmpeg).
set(debian_dir "${CMAKE_BINARY_DIR}/ffmpeg-debian")
file(REMOVE_RECURSE "${debian_dir}")
file(ARCHIVE_EXTRACT INPUT "${debian_path}" DESTINATION "${debian_dir}" PATTERNS debian/patches)
file(STRINGS "${debian_dir}/debian/patches/series" series REGEX "^[^#]")
set(patch_command "")
foreach(p IN LISTS series)
  string(STRIP "${p}" p)
  if(p STREQUAL "")
    continue()
  endif()
  list(APPEND patch_command COMMAND patch -p1 --forward --quiet -i "${debian_dir}/debian/patches/${p}")
endforeach()
list(POP_FRONT patch_command)

# The codecs of the module's own table (codec_parameters.cpp), then those of
# QuickTime movies that reach it through the mov demuxer (demux.cpp); the
# parsers are the ones those codecs have, which bound a picture's size before
# it is decoded (picture_limits.cpp).
set(FETCHSTAMP_FFMPEG_DECODERS
    prores dnxhd mjpeg mjpegb png h264 hevc mpeg4
    qtrle rpza smc cinepak eightbps svq1 svq3 h263 mpeg1video mpeg2video dvvideo rawvideo
    v210 v210x v308 v408 v410 r210 r10k yuv4 aic cfhd tiff ffv1 utvideo huffyuv ffvhuff
    qdraw jpeg2000 bmp targa sgi gif)
set(FETCHSTAMP_FFMPEG_PARSERS h264 hevc mpeg4video mpegvideo h263 mjpeg png dnxhd jpeg2000 bmp gif)
list(JOIN FETCHSTAMP_FFMPEG_DECODERS "," decoders)
list(JOIN FETCHSTAMP_FFMPEG_PARSERS "," parsers)

set(ffmpeg_args
    --disable-everything --disable-autodetect --disable-programs --disable-doc --disable-network
    --disable-avdevice --disable-avfilter --disable-swresample --disable-postproc --disable-debug
    --enable-pic --enable-pthreads --enable-zlib
    --enable-decoder=${decoders} --enable-parser=${parsers} --enable-demuxer=mov
    "--cc=${CMAKE_C_COMPILER}")
if(FETCHSTAMP_FFMPEG_ASM)
  find_program(FETCHSTAMP_NASM nasm)
  if(NOT FETCHSTAMP_NASM)
    message(FATAL_ERROR "The static FFmpeg needs nasm for its x86 assembly (Debian's nasm; "
                        "tools/install-deps static), or -DFETCHSTAMP_FFMPEG_ASM=OFF for C alone: "
                        "slower decoding, and pictures that may differ from the shared build's")
  endif()
  list(APPEND ffmpeg_args "--x86asmexe=${FETCHSTAMP_NASM}")
  execute_process(COMMAND "${FETCHSTAMP_NASM}" -v OUTPUT_VARIABLE asm_version)
else()
  list(APPEND ffmpeg_args --disable-x86asm)
endif()
# The hardening of the rest of the build; the module's link adds relro/now.
if(FETCHSTAMP_HARDEN)
  list(APPEND ffmpeg_args "--extra-cflags=-fstack-protector-strong -D_FORTIFY_SOURCE=2")
endif()

# One set of libraries for each source, configure line, compiler and assembler.
execute_process(COMMAND "${CMAKE_C_COMPILER}" --version OUTPUT_VARIABLE cc_version)
string(SHA256 key "${ffmpeg_orig_sha256};${ffmpeg_debian_sha256};${ffmpeg_args};${cc_version};${asm_version}")
string(SUBSTRING "${key}" 0 16 key)
set(prefix "${FETCHSTAMP_FFMPEG_CACHE}/ffmpeg-${ffmpeg_version}-${key}")
set(FETCHSTAMP_FFMPEG_INCLUDE_DIR "${prefix}/include")
set(FETCHSTAMP_FFMPEG_LIBRARIES "")
foreach(lib avformat avcodec swscale avutil)
  list(APPEND FETCHSTAMP_FFMPEG_LIBRARIES "${prefix}/lib/lib${lib}.a")
endforeach()
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
list(APPEND FETCHSTAMP_FFMPEG_LIBRARIES ZLIB::ZLIB Threads::Threads m)

# A cache emptied after the configure makes the build configure again.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${prefix}/fetchstamp-complete")
if(EXISTS "${prefix}/fetchstamp-complete")
  message(STATUS "Static FFmpeg: reusing ${prefix}")
else()
  message(STATUS "Static FFmpeg: to be built into ${prefix}")
  # Built into a directory of this tree's own, then renamed into place as a
  # whole, so two trees building at once never share a half-made one.
  string(SHA256 tree_key "${CMAKE_BINARY_DIR}")
  string(SUBSTRING "${tree_key}" 0 12 tree_key)
  set(staging "${prefix}.part-${tree_key}")
  file(WRITE "${CMAKE_BINARY_DIR}/ffmpeg-publish.cmake"
"file(TOUCH \"${staging}/fetchstamp-complete\")
if(EXISTS \"${prefix}/fetchstamp-complete\")
  file(REMOVE_RECURSE \"${staging}\")
else()
  file(REMOVE_RECURSE \"${prefix}\")
  file(RENAME \"${staging}\" \"${prefix}\")
endif()
")
  ExternalProject_Add(ffmpeg_static
    URL "${orig_path}"
    URL_HASH SHA256=${ffmpeg_orig_sha256}
    PREFIX "${CMAKE_BINARY_DIR}/ffmpeg-static"
    PATCH_COMMAND ${patch_command}
    CONFIGURE_COMMAND ${CMAKE_COMMAND} -E rm -rf "${staging}"
      COMMAND <SOURCE_DIR>/configure "--prefix=${staging}" ${ffmpeg_args}
    BUILD_COMMAND make -j ${FETCHSTAMP_FFMPEG_JOBS}
    INSTALL_COMMAND make install
      COMMAND ${CMAKE_COMMAND} -P "${CMAKE_BINARY_DIR}/ffmpeg-publish.cmake"
    BUILD_IN_SOURCE ON
    BUILD_BYPRODUCTS ${prefix}/lib/libavformat.a ${prefix}/lib/libavcodec.a
                     ${prefix}/lib/libswscale.a ${prefix}/lib/libavutil.a
    LOG_CONFIGURE ON LOG_BUILD ON LOG_INSTALL ON LOG_OUTPUT_ON_FAILURE ON
    USES_TERMINAL_BUILD OFF)
endif()

# Toolchain for the Windows x64 build with Debian's mingw-w64 cross compilers.
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DVXS_BUILD_TESTS=OFF [-DVXS_WIN_DEPS=/path/to/deps]
#
# The executable is linked fully static (libgcc, libstdc++, winpthread), so it
# needs nothing beyond the DLLs that come with Windows. libcurl and zlib come
# from VXS_WIN_DEPS (default: the build tree's deps folder, or the
# VXS_WIN_DEPS environment variable), filled by scripts/build-windows-deps.sh.
# After project(), cmake/mingw-w64-deps.cmake makes the CURL::libcurl target
# out of them.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VXS_MINGW_TRIPLE x86_64-w64-mingw32)
# The posix thread model gives libstdc++ its full thread support.
set(CMAKE_C_COMPILER ${VXS_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VXS_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VXS_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${VXS_MINGW_TRIPLE}-ar CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${VXS_MINGW_TRIPLE}-ranlib CACHE FILEPATH "Ranlib")
set(CMAKE_STRIP ${VXS_MINGW_TRIPLE}-strip CACHE FILEPATH "Strip")
set(CMAKE_NM ${VXS_MINGW_TRIPLE}-nm CACHE FILEPATH "nm")

if(NOT VXS_WIN_DEPS)
  if(DEFINED ENV{VXS_WIN_DEPS} AND NOT "$ENV{VXS_WIN_DEPS}" STREQUAL "")
    set(VXS_WIN_DEPS "$ENV{VXS_WIN_DEPS}")
  else()
    set(VXS_WIN_DEPS "${CMAKE_BINARY_DIR}/deps")
  endif()
endif()
get_filename_component(VXS_WIN_DEPS "${VXS_WIN_DEPS}" ABSOLUTE)
set(VXS_WIN_DEPS "${VXS_WIN_DEPS}" CACHE PATH
    "Folder holding the static libcurl and zlib for Windows")
# try_compile projects read this file again; hand them the same folder.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VXS_WIN_DEPS)

# Look for libraries and headers only in the mingw sysroot and the deps
# folder, never in the host's /usr; programs come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${VXS_MINGW_TRIPLE} "${VXS_WIN_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
# pkg-config would otherwise report the host's libcurl.
set(ENV{PKG_CONFIG_LIBDIR} "${VXS_WIN_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

set(CMAKE_PROJECT_INCLUDE "${CMAKE_CURRENT_LIST_DIR}/mingw-w64-deps.cmake")

# Builds Windows x86-64 programs on Debian with mingw-w64, linking the static libraries that
# scripts/windows-libs put into a prefix outside the tree, and runs them under Wine.
#
#   cmake -S . -B build-windows -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#     -DPELORIN_WINDOWS_PREFIX="$(scripts/windows-libs)"
#
# In that prefix: find_package(CURL) gives CURL::libcurl (static; CURL_STATICLIB travels with the
# target and with libcurl.pc), find_package(GTest) gives GTest::gtest, GTest::gtest_main,
# GTest::gmock and GTest::gmock_main, and pkg-config (asked with --static) finds tinyxml, jsoncpp,
# zlib, libcurl, libarchive and the painting libraries: cairo, cairo-win32, pangocairo, pangowin32,
# gdk-pixbuf-2.0 and glib-2.0 with gobject-2.0 and gio-2.0.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PELORIN_WINDOWS_TRIPLET x86_64-w64-mingw32)
set(PELORIN_WINDOWS_PREFIX "$ENV{PELORIN_WINDOWS_PREFIX}"
    CACHE PATH "Prefix with the static Windows libraries (printed by scripts/windows-libs)")
# try_compile projects read this file again: hand the prefix down to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PELORIN_WINDOWS_PREFIX)
if(NOT PELORIN_WINDOWS_PREFIX)
  message(FATAL_ERROR "Set PELORIN_WINDOWS_PREFIX to the prefix printed by scripts/windows-libs")
endif()

# The posix flavour: std::thread and std::mutex need winpthread; the plain (win32) compilers lack them.
set(CMAKE_C_COMPILER ${PELORIN_WINDOWS_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PELORIN_WINDOWS_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${PELORIN_WINDOWS_TRIPLET}-windres)

# Libraries, headers and packages come from the prefix first, then from mingw-w64's own folder;
# build tools (python3, pkg-config, glib-compile-resources ...) stay the host's.
set(CMAKE_FIND_ROOT_PATH "${PELORIN_WINDOWS_PREFIX}" /usr/${PELORIN_WINDOWS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# There is no cross pkg-config: point the host one at the prefix alone, or the host's .pc files leak in.
set(ENV{PKG_CONFIG_LIBDIR} "${PELORIN_WINDOWS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
# The prefix holds static libraries only: pkg-config must also name what they link themselves
# (Requires.private, Libs.private), as a static link needs.
set(PKG_CONFIG_ARGN --static CACHE STRING "Arguments to supply to pkg-config")

# Everything static: the programs must import nothing but Windows' own DLLs (no libstdc++, libgcc,
# winpthread or zlib DLLs beside the .exe).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Tests and build-time helpers built for Windows run under Wine.
get_filename_component(_pelorin_source_dir "${CMAKE_CURRENT_LIST_DIR}" DIRECTORY)
set(CMAKE_CROSSCOMPILING_EMULATOR "${_pelorin_source_dir}/scripts/wine-run")

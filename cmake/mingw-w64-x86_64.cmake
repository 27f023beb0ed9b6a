# Cross build of pelmo.exe with Debian's mingw-w64 (posix thread model, so
# std::thread and std::mutex work) against the mingw-w64 builds of
# libgcrypt, libgpg-error and zlib. Test programs run under wine64.
#
#   cmake -S . -B build-windows -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PELMO_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PELMO_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PELMO_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${PELMO_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${PELMO_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see the mingw .pc files only, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/${PELMO_MINGW_TRIPLET}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Where the runtime DLLs live: libgcrypt, libgpg-error (LGPL, shipped as
# DLLs) and the posix-thread runtime.
set(PELMO_MINGW_DLL_DIRS /usr/${PELMO_MINGW_TRIPLET}/bin /usr/${PELMO_MINGW_TRIPLET}/lib
    /usr/lib/gcc/${PELMO_MINGW_TRIPLET}/12-posix)

# Tests and helpers run under wine64; a private prefix keeps runs apart
# from everybody else's wine.
set(PELMO_WINEPREFIX "" CACHE PATH "WINEPREFIX for running test programs (empty: wine's default)")
if(PELMO_WINEPREFIX)
  set(CMAKE_CROSSCOMPILING_EMULATOR env WINEDEBUG=-all WINEPREFIX=${PELMO_WINEPREFIX}
      WINEDLLOVERRIDES=mscoree,mshtml= /usr/lib/wine/wine64)
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR env WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
      /usr/lib/wine/wine64)
endif()

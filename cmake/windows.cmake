# Windows-only parts of the build: GoogleTest from Debian's sources built
# with the cross compiler, the runtime DLLs beside each program, and the
# dist folder an operator copies to a Windows machine.

# Debian ships GoogleTest only as sources for other targets; its CMake
# defines the GTest::gtest and GTest::gtest_main names itself.
set(PELMO_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources to build with the cross compiler")

macro(pelmo_windows_gtest)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${PELMO_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endmacro()

# libgcrypt and libgpg-error are LGPL and stay DLLs; the thread runtime is
# the one DLL the posix-thread compiler adds.
set(PELMO_RUNTIME_DLL_NAMES libgcrypt-20.dll libgpg-error-0.dll libwinpthread-1.dll)
if(NOT PELMO_MINGW_DLL_DIRS)
  # A native build (MSYS2): the DLLs sit beside the compiler.
  get_filename_component(PELMO_MINGW_DLL_DIRS ${CMAKE_CXX_COMPILER} DIRECTORY)
endif()
set(PELMO_RUNTIME_DLLS)
foreach(name ${PELMO_RUNTIME_DLL_NAMES})
  find_file(PELMO_DLL_${name} ${name} PATHS ${PELMO_MINGW_DLL_DIRS} NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT PELMO_DLL_${name})
    message(FATAL_ERROR "${name} not found in ${PELMO_MINGW_DLL_DIRS}")
  endif()
  list(APPEND PELMO_RUNTIME_DLLS ${PELMO_DLL_${name}})
endforeach()

# pelmo.exe's version, manifest and icon (dist/windows), compiled with
# windres: the version from the project's, the names as in the licence.
enable_language(RC)
function(pelmo_windows_resources target)
  set(PELMO_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
  set(PELMO_FILE_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
  set(PELMO_ICON ${CMAKE_SOURCE_DIR}/dist/windows/pelmo.ico)
  set(PELMO_MANIFEST ${CMAKE_BINARY_DIR}/pelmo.manifest)
  configure_file(${CMAKE_SOURCE_DIR}/dist/windows/pelmo.manifest ${PELMO_MANIFEST} @ONLY)
  configure_file(${CMAKE_SOURCE_DIR}/dist/windows/pelmo.rc.in ${CMAKE_BINARY_DIR}/pelmo.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_BINARY_DIR}/pelmo.rc)
  set_property(SOURCE ${CMAKE_BINARY_DIR}/pelmo.rc APPEND PROPERTY OBJECT_DEPENDS
               ${PELMO_ICON} ${PELMO_MANIFEST})
endfunction()

# Links the C++ runtime into the target, so no libstdc++ or libgcc DLLs are
# needed, and copies the other runtime DLLs beside its executable, where
# Windows (and wine) look first.
function(pelmo_windows_runtime target)
  target_link_options(${target} PRIVATE -static-libgcc -static-libstdc++)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${PELMO_RUNTIME_DLLS} $<TARGET_FILE_DIR:${target}>
    VERBATIM)
endfunction()

# The licence texts of everything pelmo.exe ships with, as name=source:
# libgcrypt and libgpg-error (LGPL 2.1, DLLs), zlib and the compiler's
# runtime (linked in), the mingw-w64 runtime with winpthreads (a DLL), and
# pelmo's own. The defaults are where Debian keeps them; on MSYS2 point
# them at /mingw64/share/licenses.
set(PELMO_LICENSE_FILES
    libgcrypt.txt=/usr/share/doc/libgcrypt-mingw-w64-dev/copyright
    libgpg-error.txt=/usr/share/doc/libgpg-error-mingw-w64-dev/copyright
    LGPL-2.1.txt=/usr/share/common-licenses/LGPL-2.1
    zlib.txt=/usr/share/doc/libz-mingw-w64/copyright
    mingw-w64-runtime.txt=/usr/share/doc/mingw-w64-x86-64-dev/copyright
    gcc-runtime.txt=/usr/share/doc/gcc-mingw-w64-base/copyright
    GPL-3.txt=/usr/share/common-licenses/GPL-3
    pelmo.txt=${CMAKE_SOURCE_DIR}/dist/licenses/pelmo.txt
    CACHE STRING "Licence texts of the dist folder, as name=path")

# The exact sources of the LGPL DLLs go beside the release, in
# pelmo-VERSION-win64-sources.zip: fetched as Debian source packages by
# scripts/lgpl-sources.sh, or (on a system without Debian's packages) taken
# from a folder given here that holds them and a BUILD.txt.
set(PELMO_LGPL_DLL_NAMES libgcrypt-20.dll libgpg-error-0.dll)
set(PELMO_LGPL_SOURCES "" CACHE PATH "Folder with the sources of the LGPL DLLs (empty: fetch Debian's)")

# The folder an operator copies to Windows, pelmo-VERSION-win64: the
# program and its DLLs stripped, the readme, the scheduled task definitions
# and the licences; also as a zip that unpacks to that folder, the sources
# zip beside it, and SHA256SUMS of both.
function(pelmo_windows_dist target)
  set(lgpl_dlls)
  foreach(name ${PELMO_LGPL_DLL_NAMES})
    list(APPEND lgpl_dlls ${PELMO_DLL_${name}})
  endforeach()
  set(config ${CMAKE_BINARY_DIR}/dist-config.cmake)
  file(GENERATE OUTPUT ${config} CONTENT "\
set(PELMO_DIST_NAME pelmo-${PROJECT_VERSION}-win64)
set(PELMO_DIST_PARENT ${CMAKE_BINARY_DIR})
set(PELMO_DIST_EXE $<TARGET_FILE:${target}>)
set(PELMO_DIST_DLLS ${PELMO_RUNTIME_DLLS})
set(PELMO_DIST_STRIP ${CMAKE_STRIP})
set(PELMO_DIST_TEXTS ${CMAKE_SOURCE_DIR}/dist/README.txt ${CMAKE_SOURCE_DIR}/dist/pelmo-task.xml
    ${CMAKE_SOURCE_DIR}/dist/pelmo-task-console.xml)
set(PELMO_LICENSE_FILES ${PELMO_LICENSE_FILES})
set(PELMO_DIST_LGPL_DLLS ${lgpl_dlls})
set(PELMO_DIST_LGPL_SOURCES \"${PELMO_LGPL_SOURCES}\")
set(PELMO_DIST_SOURCE_DIR ${CMAKE_SOURCE_DIR})
")
  add_custom_target(dist
    COMMAND ${CMAKE_COMMAND} -DPELMO_DIST_CONFIG=${config} -P ${CMAKE_SOURCE_DIR}/cmake/dist.cmake
    DEPENDS ${target}
    VERBATIM)
endfunction()

# Helpers for the end-to-end tests under wine (tests/windows).
if(PELMO_TESTS)
  add_executable(hold_open ${CMAKE_SOURCE_DIR}/tests/windows/hold_open.cc)
  target_link_options(hold_open PRIVATE -municode)
  pelmo_windows_runtime(hold_open)
  add_executable(console_mode ${CMAKE_SOURCE_DIR}/tests/windows/console_mode.cc)
  target_link_options(console_mode PRIVATE -municode)
  pelmo_windows_runtime(console_mode)
  add_executable(run_detached ${CMAKE_SOURCE_DIR}/tests/windows/run_detached.cc)
  target_link_options(run_detached PRIVATE -municode)
  pelmo_windows_runtime(run_detached)
  add_executable(short_name ${CMAKE_SOURCE_DIR}/tests/windows/short_name.cc)
  target_link_options(short_name PRIVATE -municode)
  pelmo_windows_runtime(short_name)
endif()

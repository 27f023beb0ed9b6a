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

# Links the C++ runtime into the target, so no libstdc++ or libgcc DLLs are
# needed, and copies the other runtime DLLs beside its executable, where
# Windows (and wine) look first.
function(pelmo_windows_runtime target)
  target_link_options(${target} PRIVATE -static-libgcc -static-libstdc++)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${PELMO_RUNTIME_DLLS} $<TARGET_FILE_DIR:${target}>
    VERBATIM)
endfunction()

# The folder an operator copies to Windows: the program, its DLLs, the
# readme and the scheduled task definition, also as a zip.
function(pelmo_windows_dist target)
  set(dist ${CMAKE_BINARY_DIR}/dist)
  add_custom_target(dist
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${dist}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dist}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${target}> ${PELMO_RUNTIME_DLLS} ${dist}
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/dist/README.txt ${CMAKE_SOURCE_DIR}/dist/pelmo-task.xml ${dist}
    COMMAND ${CMAKE_COMMAND} -E tar cf ${CMAKE_BINARY_DIR}/pelmo-windows.zip --format=zip dist
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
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
endif()

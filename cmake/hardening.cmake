# Hardening for what parses hostile network input. On Linux the flags
# Debian's dpkg-buildflags gives with hardening=+all, plus control-flow
# protection; for pelmo.exe what mingw-w64 offers of the same: the stack
# protector (its runtime linked in, so no extra DLL ships) and ASLR with
# high entropy and DEP in the PE header. _FORTIFY_SOURCE only means
# something with the optimiser on, so Debug builds (the sanitizer's) go
# without it.
option(PELMO_HARDENING "Build with stack protector, fortified calls, RELRO and BIND_NOW" ON)
if(NOT PELMO_HARDENING OR MSVC)
  return()
endif()

add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)

if(WIN32)
  # The stack protector's runtime (libssp) from its static archive, ahead
  # of the import library that gcc's own -lssp would find first.
  string(APPEND CMAKE_CXX_STANDARD_LIBRARIES " -Wl,-Bstatic -lssp -Wl,-Bdynamic")
  add_link_options(-Wl,--dynamicbase -Wl,--nxcompat -Wl,--high-entropy-va)
else()
  add_compile_options(-fstack-clash-protection -fcf-protection)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  include(CheckPIESupported)
  check_pie_supported()
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()

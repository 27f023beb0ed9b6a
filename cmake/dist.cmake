# Makes the folder an operator copies to Windows, and its zip: run as
# cmake -P by the dist target, with the settings the build wrote into
# PELMO_DIST_CONFIG. The program and its DLLs are stripped of debug data;
# text files get CR LF line ends, which every Notepad shows as lines.
include(${PELMO_DIST_CONFIG})

set(dist ${PELMO_DIST_PARENT}/${PELMO_DIST_NAME})
file(REMOVE_RECURSE ${dist})
file(REMOVE ${PELMO_DIST_PARENT}/${PELMO_DIST_NAME}.zip)
file(MAKE_DIRECTORY ${dist}/licenses)

foreach(binary ${PELMO_DIST_EXE} ${PELMO_DIST_DLLS})
  get_filename_component(name ${binary} NAME)
  # The DLLs keep the symbols others link against; the program needs none.
  if(name MATCHES "\\.exe$")
    set(how --strip-all)
  else()
    set(how --strip-unneeded)
  endif()
  execute_process(COMMAND ${PELMO_DIST_STRIP} ${how} -o ${dist}/${name} ${binary} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "stripping ${binary} failed")
  endif()
endforeach()

function(copy_text from to)
  if(NOT EXISTS ${from})
    message(FATAL_ERROR "${from} is missing: the dist folder must not ship without it "
                        "(set PELMO_LICENSE_FILES to where this system keeps it)")
  endif()
  file(READ ${from} text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${to} "${text}")
endfunction()

foreach(file ${PELMO_DIST_TEXTS})
  get_filename_component(name ${file} NAME)
  copy_text(${file} ${dist}/${name})
endforeach()
foreach(pair ${PELMO_LICENSE_FILES})
  string(REPLACE "=" ";" parts ${pair})
  list(GET parts 0 name)
  list(GET parts 1 from)
  copy_text(${from} ${dist}/licenses/${name})
endforeach()

execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${PELMO_DIST_NAME}.zip --format=zip ${PELMO_DIST_NAME}
                WORKING_DIRECTORY ${PELMO_DIST_PARENT} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "making ${PELMO_DIST_NAME}.zip failed")
endif()

# Makes the folder an operator copies to Windows, its zip, the zip of the
# LGPL libraries' sources and SHA256SUMS of both zips: run as cmake -P by
# the dist target, with the settings the build wrote into
# PELMO_DIST_CONFIG. The program and its DLLs are stripped of debug data;
# text files get CR LF line ends, which every Notepad shows as lines.
include(${PELMO_DIST_CONFIG})

set(dist ${PELMO_DIST_PARENT}/${PELMO_DIST_NAME})
set(sources_name ${PELMO_DIST_NAME}-sources)
set(sources ${PELMO_DIST_PARENT}/${sources_name})
file(REMOVE_RECURSE ${dist} ${sources})
file(REMOVE ${PELMO_DIST_PARENT}/${PELMO_DIST_NAME}.zip ${sources}.zip ${PELMO_DIST_PARENT}/SHA256SUMS)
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

# No release without the sources of its LGPL libraries.
if(PELMO_DIST_LGPL_SOURCES)
  set(fetched ${PELMO_DIST_LGPL_SOURCES})
else()
  set(fetched ${PELMO_DIST_PARENT}/lgpl-sources)
  execute_process(COMMAND bash ${PELMO_DIST_SOURCE_DIR}/scripts/lgpl-sources.sh ${fetched} ${PELMO_DIST_LGPL_DLLS}
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "the sources of ${PELMO_DIST_LGPL_DLLS} could not be fetched from Debian: "
                        "give a folder that holds them with -DPELMO_LGPL_SOURCES=DIR")
  endif()
endif()
if(NOT EXISTS ${fetched}/BUILD.txt)
  message(FATAL_ERROR "${fetched}/BUILD.txt is missing: it says how the shipped DLLs were built")
endif()
file(MAKE_DIRECTORY ${sources})
file(GLOB source_files ${fetched}/*)
foreach(f ${source_files})
  get_filename_component(name ${f} NAME)
  if(name STREQUAL "BUILD.txt")
    copy_text(${f} ${sources}/${name})
  else()
    file(COPY ${f} DESTINATION ${sources})
  endif()
endforeach()

foreach(folder ${PELMO_DIST_NAME} ${sources_name})
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${folder}.zip --format=zip ${folder}
                  WORKING_DIRECTORY ${PELMO_DIST_PARENT} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "making ${folder}.zip failed")
  endif()
endforeach()

# In sha256sum's format, which "sha256sum -c SHA256SUMS" checks.
set(sums "")
foreach(folder ${PELMO_DIST_NAME} ${sources_name})
  file(SHA256 ${PELMO_DIST_PARENT}/${folder}.zip hash)
  string(APPEND sums "${hash}  ${folder}.zip\n")
endforeach()
file(WRITE ${PELMO_DIST_PARENT}/SHA256SUMS "${sums}")

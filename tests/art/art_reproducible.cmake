# Draws the pictures into SCRATCH and compares them with the files committed under SOURCE.
# Fails on a picture that differs, one the generator draws but nobody committed, and a committed
# picture the generator no longer draws.
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})
execute_process(COMMAND ${ART} ${SCRATCH} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "pelorin-art failed (${status})")
endif()
execute_process(COMMAND ${ART} --list OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "pelorin-art --list failed (${status})")
endif()
string(REPLACE "\n" ";" drawn "${listing}")
list(FILTER drawn EXCLUDE REGEX "^$")

set(problems "")
foreach(f ${drawn})
  if(NOT EXISTS ${SOURCE}/${f})
    string(APPEND problems "  not committed: ${f}\n")
    continue()
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${SCRATCH}/${f} ${SOURCE}/${f}
                  RESULT_VARIABLE differs)
  if(NOT differs EQUAL 0)
    string(APPEND problems "  differs from its generator: ${f}\n")
  endif()
endforeach()

# Every picture in the folders the generator owns must come from it.
file(GLOB_RECURSE committed RELATIVE ${SOURCE}
     ${SOURCE}/res/*.png ${SOURCE}/data/ressrc/*.png ${SOURCE}/data/icons/*.png)
list(APPEND committed data/c_qr.png)
foreach(f ${committed})
  list(FIND drawn ${f} index)
  if(index EQUAL -1)
    string(APPEND problems "  committed but not drawn by pelorin-art: ${f}\n")
  endif()
endforeach()

file(REMOVE_RECURSE ${SCRATCH})
if(problems)
  message(FATAL_ERROR "The pictures do not match their generator "
                      "(cmake --build build --target art redraws them):\n${problems}")
endif()
list(LENGTH drawn count)
message(STATUS "${count} pictures match their generator")

# pelorin_pack_dat(SRC DST [HEADER cf|tmp] [TARGET name])
#
# Packs the plain text file SRC into the .dat container DST at build time with the datpack tool
# (header cf, the default, or tmp). DST is rebuilt when SRC or the packer changes. A target that
# needs DST lists it among its sources or dependencies; with TARGET, a custom target of that name
# that builds DST by default is created as well.
function(pelorin_pack_dat SRC DST)
  cmake_parse_arguments(PACK "" "HEADER;TARGET" "" ${ARGN})
  if(NOT PACK_HEADER)
    set(PACK_HEADER cf)
  endif()
  if(NOT PACK_HEADER STREQUAL "cf" AND NOT PACK_HEADER STREQUAL "tmp")
    message(FATAL_ERROR "pelorin_pack_dat: HEADER must be cf or tmp, not '${PACK_HEADER}'")
  endif()
  get_filename_component(src_abs "${SRC}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  get_filename_component(dst_abs "${DST}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  get_filename_component(dst_dir "${dst_abs}" DIRECTORY)
  add_custom_command(
    OUTPUT "${dst_abs}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${dst_dir}"
    COMMAND ${PELORIN_BUILD_TOOL_LAUNCHER} $<TARGET_FILE:datpack> --header ${PACK_HEADER} "${src_abs}" "${dst_abs}"
    DEPENDS "${src_abs}" datpack
    COMMENT "Packing ${SRC}"
    VERBATIM)
  if(PACK_TARGET)
    add_custom_target(${PACK_TARGET} ALL DEPENDS "${dst_abs}")
  endif()
endfunction()

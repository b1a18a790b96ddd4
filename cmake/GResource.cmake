# Compiles files into a GResource bundle that registers itself when the program starts.
#   pelorin_add_gresource(TARGET PREFIX /pelorin/res/ DIR <folder> FILES a.xml b.png ...)
# TARGET is an object library: whatever links it carries the bundle (object files are never
# dropped by the linker, so the registration always runs).
find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)
pkg_check_modules(PELORIN_GIO REQUIRED IMPORTED_TARGET GLOBAL gio-2.0)

function(pelorin_add_gresource target)
  cmake_parse_arguments(G "" "PREFIX;DIR" "FILES" ${ARGN})
  set(manifest ${CMAKE_CURRENT_BINARY_DIR}/${target}.gresource.xml)
  set(body "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"${G_PREFIX}\">\n")
  set(deps)
  foreach(f ${G_FILES})
    string(APPEND body "    <file>${f}</file>\n")
    list(APPEND deps ${G_DIR}/${f})
  endforeach()
  string(APPEND body "  </gresource>\n</gresources>\n")
  file(GENERATE OUTPUT ${manifest} CONTENT "${body}")
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}.gresource.c)
  string(MAKE_C_IDENTIFIER ${target} c_name)
  add_custom_command(
    OUTPUT ${source}
    COMMAND ${GLIB_COMPILE_RESOURCES} --sourcedir=${G_DIR} --generate-source --c-name=${c_name}
            --target=${source} ${manifest}
    DEPENDS ${deps} ${manifest}
    COMMENT "Bundling resources of ${target}")
  add_library(${target} OBJECT ${source})
  target_link_libraries(${target} PRIVATE PkgConfig::PELORIN_GIO)
endfunction()

# Installation and the Debian package.
#
# Installed layout (PREFIX is /usr in the package):
#   PREFIX/bin/                     pelorin, pelorin-deploy, pelorin-layout-preview
#   PREFIX/share/pelorin/data/      the shipped data files (settings, containers, templates, res/)
#   PREFIX/share/pelorin/ressrc/    scaling settings and per-scale images, when the build has them
#   PREFIX/lib/pelorin/             libinfostat.so and libpelorin-unpack.so, loaded at run time
#   PREFIX/share/applications, metainfo, icons/hicolor, man/man1, doc/pelorin
# The programs find share/pelorin and lib/pelorin from their own folder (platform::ShippedFilesDir,
# platform::PrivateLibraryPath), so both paths are fixed here and do not follow GNUInstallDirs'
# multiarch library folder.

set(PELORIN_APP_ID io.pelorin.Pelorin)
set(PELORIN_HOMEPAGE "https://pelorin.io" CACHE STRING "Project home page (package, AppStream)")
set(PELORIN_SCREENSHOT_BASE "${PELORIN_HOMEPAGE}/screens" CACHE STRING
    "Where the AppStream screenshots (deploy-start.png, ...) are published")
set(PELORIN_MAINTAINER "The Pelorin developers <packages@pelorin.io>" CACHE STRING
    "Maintainer of the Debian package")
# The date of this version's release; fixed, so a rebuild makes the same files.
set(PELORIN_RELEASE_DATE "2026-12-15")
set(PELORIN_RELEASE_DATE_RFC2822 "Tue, 15 Dec 2026 12:00:00 +0000")

set(pkg_src ${PROJECT_SOURCE_DIR}/packaging)
set(pkg_out ${PROJECT_BINARY_DIR}/packaging)

# --- programs and the library they load -------------------------------------------------------
foreach(program pelorin pelorin-deploy pelorin-layout-preview)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION bin)
  endif()
endforeach()
if(TARGET infostat)
  # Installed alone in its private folder: no private dependencies beside it to search for.
  set_target_properties(infostat PROPERTIES INSTALL_RPATH "")
  install(TARGETS infostat LIBRARY DESTINATION lib/pelorin NAMELINK_SKIP)
endif()
if(TARGET pelorin-unpack)
  install(TARGETS pelorin-unpack LIBRARY DESTINATION lib/pelorin NAMELINK_SKIP)
endif()

# --- data files: what the build puts in bin/data and bin/ressrc --------------------------------
# (data/CMakeLists.txt lists the plain files; the folders below are copied when the build has them)
install(DIRECTORY ${PELORIN_PROGRAM_DIR}/data/res DESTINATION share/pelorin/data OPTIONAL)
# The package variant (uplive.svr) belongs to one install, not to a shared package.
install(DIRECTORY ${PELORIN_PROGRAM_DIR}/ressrc DESTINATION share/pelorin OPTIONAL
        PATTERN uplive.svr EXCLUDE)

# --- desktop integration: the menu entry and what describes it, with the window program ----------
configure_file(${pkg_src}/${PELORIN_APP_ID}.metainfo.xml.in ${pkg_out}/${PELORIN_APP_ID}.metainfo.xml
               @ONLY)
set(man_pages pelorin-deploy.1 pelorin-layout-preview.1)
if(TARGET pelorin)
  install(FILES ${pkg_src}/${PELORIN_APP_ID}.desktop DESTINATION share/applications)
  install(FILES ${pkg_out}/${PELORIN_APP_ID}.metainfo.xml DESTINATION share/metainfo)
  list(APPEND man_pages pelorin.1)
endif()
# The application icon, one PNG per size: data/icons/hicolor/<N>x<N>/apps/pelorin.png.
set(PELORIN_ICON_DIR ${PROJECT_SOURCE_DIR}/data/icons/hicolor)
if(EXISTS ${PELORIN_ICON_DIR})
  install(DIRECTORY ${PELORIN_ICON_DIR} DESTINATION share/icons FILES_MATCHING PATTERN "*.png")
endif()

# --- manual pages and package documents, compressed as Debian wants them ------------------------
find_program(GZIP_PROGRAM gzip REQUIRED)
configure_file(${pkg_src}/changelog.in ${pkg_out}/changelog @ONLY)
set(compressed)
foreach(page ${man_pages})
  add_custom_command(OUTPUT ${pkg_out}/${page}.gz
                     COMMAND ${GZIP_PROGRAM} -9nc ${pkg_src}/${page} > ${pkg_out}/${page}.gz
                     DEPENDS ${pkg_src}/${page} VERBATIM)
  list(APPEND compressed ${pkg_out}/${page}.gz)
  install(FILES ${pkg_out}/${page}.gz DESTINATION share/man/man1)
endforeach()
add_custom_command(OUTPUT ${pkg_out}/changelog.gz
                   COMMAND ${GZIP_PROGRAM} -9nc ${pkg_out}/changelog > ${pkg_out}/changelog.gz
                   DEPENDS ${pkg_out}/changelog VERBATIM)
list(APPEND compressed ${pkg_out}/changelog.gz)
add_custom_target(packaging_files ALL DEPENDS ${compressed})
install(FILES ${pkg_src}/copyright ${pkg_out}/changelog.gz DESTINATION share/doc/pelorin)

# --- the Debian package: cmake --build build --target package -----------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pelorin)
set(CPACK_PACKAGE_VENDOR "The Pelorin developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${PELORIN_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "deploy a local DeepSeek R1 language model in one click")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${PELORIN_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${PELORIN_HOMEPAGE})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What the programs need at run time that no library link shows: the UI font with Chinese glyphs,
# TLS for GIO, the desktop proxy settings schema, and the icon theme the toolkit falls back to.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "fonts-wqy-microhei, glib-networking, gsettings-desktop-schemas, hicolor-icon-theme")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The long description; CPack puts the summary in front and indents it as control files want.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[
Pelorin sets up a large language model that runs on this computer. It
downloads and silently installs the Ollama model server and the Chatbox chat
client into one folder, pulls a DeepSeek R1 model with live percent, speed and
time left, and configures the chat client to use it. A catalogue window pulls
further models.

pelorin-deploy runs the same deployment from a script, without a window.]=])
include(CPack)

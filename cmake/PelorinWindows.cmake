# The Windows build (see scripts/build-windows): the same sources as on Linux for the engine, the
# cloud part and the deployer, over platform/win32/. Included from the top-level CMakeLists.txt
# when the toolchain targets Windows.

# Wide Win32 calls everywhere, the Windows 10 interfaces, and no min/max macros from windows.h.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
# GCC 12 at -O3 reports overlapping copies inside std::string's own concatenation that cannot
# happen (a known false alarm of -Wrestrict); with warnings as errors it would stop the build.
add_compile_options(-Wno-restrict)

# Static libraries found by pkg-config, as one group the linker scans until nothing is missing:
# pkg-config names each before the libraries it needs, but CMake keeps only the first of a library
# named twice, and a static link needs every library after its users.
function(pelorin_windows_link_group target)
  get_target_property(libs ${target} INTERFACE_LINK_LIBRARIES)
  list(JOIN libs "," libs)
  set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES "$<LINK_GROUP:RESCAN,${libs}>")
endfunction()

# Build-time helpers built for Windows (the .dat packer) run through the emulator.
set(PELORIN_BUILD_TOOL_LAUNCHER ${CMAKE_CROSSCOMPILING_EMULATOR})

add_subdirectory(support)
add_subdirectory(platform)
add_subdirectory(runtime)
add_subdirectory(engine)
add_subdirectory(cloud)
add_subdirectory(tools/datpack)
add_subdirectory(tools/peers)
add_subdirectory(data)

enable_testing()
add_subdirectory(tests)

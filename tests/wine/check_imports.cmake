# Fails unless PROGRAM (a Windows .exe) imports only DLLs that every Windows has: the Windows
# build links everything else statically, so nothing is to be shipped beside the program.
#   cmake -DOBJDUMP=x86_64-w64-mingw32-objdump -DPROGRAM=prog.exe -P check_imports.cmake
cmake_minimum_required(VERSION 3.25)

set(system_dlls
  advapi32 bcrypt comctl32 comdlg32 crypt32 dnsapi dwmapi dwrite gdi32 imm32 iphlpapi kernel32
  msimg32 msvcrt ncrypt ole32 oleaut32 secur32 setupapi shell32 shlwapi user32 userenv uxtheme
  version winhttp wininet winmm ws2_32)

execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM} OUTPUT_VARIABLE dump RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${PROGRAM} failed (${status})")
endif()
string(REGEX MATCHALL "DLL Name: [^\r\n]+" entries "${dump}")
if(NOT entries)
  message(FATAL_ERROR "no imported DLL found in ${PROGRAM}")
endif()
set(foreign "")
set(names "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "^DLL Name: " "" dll "${entry}")
  string(STRIP "${dll}" dll)
  list(APPEND names "${dll}")
  string(TOLOWER "${dll}" lower)
  string(REGEX REPLACE "\\.dll$" "" base "${lower}")
  if(NOT base IN_LIST system_dlls AND NOT base MATCHES "^api-ms-win-")
    list(APPEND foreign "${dll}")
  endif()
endforeach()
list(JOIN names " " names)
if(foreign)
  message(FATAL_ERROR "${PROGRAM} imports DLLs that are not Windows' own: ${foreign} (all: ${names})")
endif()
message(STATUS "imports: ${names}")

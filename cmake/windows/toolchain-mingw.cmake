# Cross-build for Windows with Debian's mingw-w64 (posix thread model).
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/windows/toolchain-mingw.cmake
#         -DORV_MINGW_TRIPLE=i686-w64-mingw32 (or x86_64-w64-mingw32)
#         -DORV_MINGW_PREFIX=<folder that scripts/windows-deps.sh printed>
# Both settings may come from the environment variables of the same names.
foreach(setting ORV_MINGW_TRIPLE ORV_MINGW_PREFIX)
  if(NOT ${setting} AND DEFINED ENV{${setting}})
    set(${setting} "$ENV{${setting}}")
  endif()
endforeach()
if(NOT ORV_MINGW_TRIPLE)
  set(ORV_MINGW_TRIPLE i686-w64-mingw32)
endif()
# try_compile projects see the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORV_MINGW_TRIPLE ORV_MINGW_PREFIX)

set(CMAKE_SYSTEM_NAME Windows)
if(ORV_MINGW_TRIPLE MATCHES "^x86_64")
  set(CMAKE_SYSTEM_PROCESSOR AMD64)
else()
  set(CMAKE_SYSTEM_PROCESSOR x86)
endif()
set(CMAKE_C_COMPILER ${ORV_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORV_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ORV_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ORV_MINGW_TRIPLE} ${ORV_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config must see the target's .pc files only, never the build machine's.
if(ORV_MINGW_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${ORV_MINGW_PREFIX}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endif()

find_program(ORV_WINE NAMES wine)
if(ORV_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORV_WINE})
endif()

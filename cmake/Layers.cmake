# The library's layers, lowest first, and what each may include besides its
# own folder and outside libraries. Read by the top-level CMakeLists.txt and
# by CheckLayerIncludes.cmake, so the rule lives in one place. A layer is a
# folder src/<name> with a CMakeLists.txt that lists its sources.
set(ORV_LAYERS platform oss core sdk tool capi)
# Folder names an include can start with; an include of one of these that is
# not in the layer's list below fails the build.
set(ORV_PROJECT_INCLUDE_ROOTS platform oss core sdk tool capi orvmediaupload)

set(ORV_LAYER_platform_MAY_INCLUDE "")
set(ORV_LAYER_oss_MAY_INCLUDE platform)
set(ORV_LAYER_core_MAY_INCLUDE oss platform orvmediaupload)
set(ORV_LAYER_sdk_MAY_INCLUDE core oss platform orvmediaupload)
set(ORV_LAYER_tool_MAY_INCLUDE core platform orvmediaupload)
set(ORV_LAYER_capi_MAY_INCLUDE core sdk tool platform orvmediaupload)

# Layers that build unchanged on every system: no operating-system header.
set(ORV_OS_FREE_LAYERS oss)
# Header names (regular expressions on the included name) that belong to an
# operating system rather than to C++ or a portable library.
set(ORV_OS_HEADER_PATTERNS
  "^unistd\\.h$" "^fcntl\\.h$" "^sys/" "^arpa/" "^netinet/" "^netdb\\.h$" "^poll\\.h$"
  "^pthread\\.h$" "^dirent\\.h$" "^dlfcn\\.h$" "^signal\\.h$" "^spawn\\.h$" "^termios\\.h$"
  "^windows\\.h$" "^winsock2?\\.h$" "^ws2tcpip\\.h$" "^io\\.h$" "^direct\\.h$" "^process\\.h$"
  "^share\\.h$")

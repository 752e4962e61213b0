# The library is built layer by layer (cmake/Layers.cmake): each folder
# src/<layer> lists its sources in its own CMakeLists.txt through
# orv_add_layer(), which compiles them into an object library whose include
# path holds only the folders the layer may include. An include that reaches
# upward (src/oss including sdk/...) then does not compile at all.

# What every layer's code compiles against; tests, tools and benchmarks get
# it through orv_internal.
add_library(orv_library_usage INTERFACE)
target_compile_definitions(orv_library_usage INTERFACE ORV_BUILDING_LIBRARY)
target_link_libraries(orv_library_usage INTERFACE
  PkgConfig::LIBOBS CURL::libcurl OpenSSL::SSL OpenSSL::Crypto nlohmann_json::nlohmann_json
  PkgConfig::PUGIXML Threads::Threads ${CMAKE_DL_LIBS})
if(WIN32)
  target_link_libraries(orv_library_usage INTERFACE ws2_32)
  # 32-bit mingw unwinds with DWARF tables registered per copy of libgcc; the
  # library's unwinder calls go through src/platform/win/shared_unwinder_win.cpp,
  # which picks the copy that holds its tables. Each name there must be here.
  include(CheckCXXSourceCompiles)
  check_cxx_source_compiles("
#if defined(__SEH__) || defined(__USING_SJLJ_EXCEPTIONS__)
#error not DWARF-2 unwinding
#endif
int main() { return 0; }" ORV_DWARF2_UNWINDER)
  set(ORV_UNWINDER_LINK_OPTIONS "")
  if(ORV_DWARF2_UNWINDER)
    foreach(call _Unwind_RaiseException _Unwind_Resume _Unwind_Resume_or_Rethrow _Unwind_DeleteException
                 _Unwind_GetLanguageSpecificData _Unwind_GetRegionStart _Unwind_GetIPInfo _Unwind_GetIP
                 _Unwind_GetCFA _Unwind_GetDataRelBase _Unwind_GetTextRelBase _Unwind_SetGR _Unwind_SetIP)
      list(APPEND ORV_UNWINDER_LINK_OPTIONS "-Wl,--wrap=${call}")
    endforeach()
    target_compile_definitions(orv_library_usage INTERFACE ORV_DWARF2_UNWINDER=1)
    target_link_options(orv_library_usage INTERFACE ${ORV_UNWINDER_LINK_OPTIONS})
  endif()
endif()

# orv_add_layer(<layer> SOURCES a.cpp ... [POSIX_SOURCES posix/b.cpp ...] [WINDOWS_SOURCES win/c.cpp ...])
# Paths are relative to src/<layer>. Every .cpp in the folder must appear in
# one of the lists, so a file added without its line fails here, by name.
function(orv_add_layer name)
  cmake_parse_arguments(L "" "" "SOURCES;POSIX_SOURCES;WINDOWS_SOURCES" ${ARGN})
  set(listed ${L_SOURCES} ${L_POSIX_SOURCES} ${L_WINDOWS_SOURCES})
  file(GLOB_RECURSE present RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  foreach(file IN LISTS present)
    if(NOT file IN_LIST listed)
      message(FATAL_ERROR "src/${name}/${file} is in no source list: add it to src/${name}/CMakeLists.txt")
    endif()
  endforeach()
  foreach(file IN LISTS listed)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${file})
      message(FATAL_ERROR "src/${name}/CMakeLists.txt lists ${file}, which does not exist")
    endif()
  endforeach()
  set(sources ${L_SOURCES})
  if(WIN32)
    list(APPEND sources ${L_WINDOWS_SOURCES})
  else()
    list(APPEND sources ${L_POSIX_SOURCES})
  endif()

  # The layer's own include root: links to the folders it may include.
  set(root ${CMAKE_BINARY_DIR}/layer-roots/${name})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root})
  foreach(allowed IN ITEMS ${name} ${ORV_LAYER_${name}_MAY_INCLUDE})
    if(allowed STREQUAL "orvmediaupload")
      set(folder ${CMAKE_SOURCE_DIR}/include/orvmediaupload)
    else()
      set(folder ${CMAKE_SOURCE_DIR}/src/${allowed})
    endif()
    if(IS_DIRECTORY ${folder})
      file(CREATE_LINK ${folder} ${root}/${allowed} SYMBOLIC)
    endif()
  endforeach()

  set(target orv_${name}_objects)
  add_library(${target} OBJECT ${sources})
  target_include_directories(${target} PRIVATE ${root})
  target_link_libraries(${target} PRIVATE orv_library_usage)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  # The C interface's version query answers the project's version.
  target_compile_definitions(${target} PRIVATE ORV_VERSION_MAJOR=${PROJECT_VERSION_MAJOR}
    ORV_VERSION_MINOR=${PROJECT_VERSION_MINOR} ORV_VERSION_PATCH=${PROJECT_VERSION_PATCH})
  add_dependencies(${target} orv_layer_check)
  set_property(GLOBAL APPEND PROPERTY ORV_LAYER_TARGETS ${target})
endfunction()

# Every folder of src/ is a layer with its source list.
file(GLOB ORV_SRC_FOLDERS LIST_DIRECTORIES true RELATIVE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/src/*)
foreach(folder IN LISTS ORV_SRC_FOLDERS)
  if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/src/${folder} AND NOT folder IN_LIST ORV_LAYERS)
    message(FATAL_ERROR "src/${folder} is no layer: add it to ORV_LAYERS in cmake/Layers.cmake, with what it may include")
  endif()
endforeach()
foreach(layer IN LISTS ORV_LAYERS)
  if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/src/${layer})
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/src/${layer}/CMakeLists.txt)
      message(FATAL_ERROR "src/${layer} has no CMakeLists.txt: add one calling orv_add_layer(${layer} SOURCES ...)")
    endif()
    add_subdirectory(${CMAKE_SOURCE_DIR}/src/${layer} ${CMAKE_BINARY_DIR}/src/${layer})
  endif()
endforeach()
get_property(ORV_LAYER_TARGETS GLOBAL PROPERTY ORV_LAYER_TARGETS)
set(ORV_LAYER_OBJECTS "")
foreach(target IN LISTS ORV_LAYER_TARGETS)
  list(APPEND ORV_LAYER_OBJECTS $<TARGET_OBJECTS:${target}>)
endforeach()

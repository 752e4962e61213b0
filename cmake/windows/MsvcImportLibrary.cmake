# OrvMediaUpload.lib: the import library of the C interface in the format
# MSVC's and clang-cl's linkers read (mingw hosts use OrvMediaUpload.dll.a),
# made by llvm-dlltool from OrvMediaUpload.def, which lists every function
# that orvmediaupload_c.h declares. Both are installed beside the DLL's
# import library.
find_program(ORV_LLVM_DLLTOOL NAMES llvm-dlltool-14 llvm-dlltool)
if(NOT ORV_LLVM_DLLTOOL)
  message(WARNING "llvm-dlltool not found (scripts/setup.sh installs llvm-14): no OrvMediaUpload.lib")
  return()
endif()
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(ORV_DLLTOOL_MACHINE i386:x86-64)
else()
  set(ORV_DLLTOOL_MACHINE i386)
endif()
set(ORV_C_HEADER ${CMAKE_SOURCE_DIR}/include/orvmediaupload/orvmediaupload_c.h)
set(ORV_C_DEF ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/OrvMediaUpload.def)
set(ORV_C_IMPORT_LIBRARY ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/OrvMediaUpload.lib)
add_custom_command(OUTPUT ${ORV_C_DEF}
  COMMAND ${CMAKE_COMMAND} -DHEADER=${ORV_C_HEADER} -DDEF=${ORV_C_DEF}
          -P ${CMAKE_CURRENT_LIST_DIR}/WriteCInterfaceDef.cmake
  DEPENDS ${ORV_C_HEADER} ${CMAKE_CURRENT_LIST_DIR}/WriteCInterfaceDef.cmake
  COMMENT "Listing the C interface in OrvMediaUpload.def")
add_custom_command(OUTPUT ${ORV_C_IMPORT_LIBRARY}
  COMMAND ${ORV_LLVM_DLLTOOL} -m ${ORV_DLLTOOL_MACHINE} -d ${ORV_C_DEF} -l ${ORV_C_IMPORT_LIBRARY}
  DEPENDS ${ORV_C_DEF}
  COMMENT "Making the MSVC import library OrvMediaUpload.lib")
add_custom_target(orv_msvc_import_library ALL DEPENDS ${ORV_C_IMPORT_LIBRARY})
add_dependencies(orv_msvc_import_library orvmediaupload)
install(FILES ${ORV_C_DEF} ${ORV_C_IMPORT_LIBRARY} DESTINATION ${CMAKE_INSTALL_LIBDIR})

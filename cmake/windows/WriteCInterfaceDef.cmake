# cmake -DHEADER=orvmediaupload_c.h -DDEF=OrvMediaUpload.def -P WriteCInterfaceDef.cmake
# Every function the C interface's header declares, as a module-definition
# file. The names are undecorated: the DLL exports them so (C calling
# convention), and llvm-dlltool adds the 32-bit leading underscore itself.
file(READ ${HEADER} header)
string(REGEX MATCHALL "ORV_API[^;(]*ORV_CALL[ \t\r\n]+orv_[a-z0-9_]+[ \t\r\n]*\\(" declarations "${header}")
set(names "")
foreach(declaration IN LISTS declarations)
  string(REGEX REPLACE ".*ORV_CALL[ \t\r\n]+(orv_[a-z0-9_]+).*" "\\1" name "${declaration}")
  list(APPEND names ${name})
endforeach()
list(LENGTH names count)
if(count EQUAL 0)
  message(FATAL_ERROR "${HEADER} declares no ORV_API function")
endif()
list(SORT names)
set(text "; The C interface of OrvMediaUpload.dll, from which the MSVC import library\n")
string(APPEND text "; OrvMediaUpload.lib is made. Generated from orvmediaupload_c.h.\n")
string(APPEND text "LIBRARY OrvMediaUpload.dll\nEXPORTS\n")
foreach(name IN LISTS names)
  string(APPEND text "  ${name}\n")
endforeach()
file(WRITE ${DEF} "${text}")

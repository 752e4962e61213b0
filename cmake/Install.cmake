# cmake --install: the library with its SONAME, the public headers, a CMake
# package (find_package(OrvMediaUpload), target OrvMediaUpload::orvmediaupload)
# and a pkg-config file. Both bring libobs along, because the library hands
# libobs's util functions on to its hosts.
include(CMakePackageConfigHelpers)

set(ORV_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/OrvMediaUpload)
set(ORV_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS orvmediaupload EXPORT OrvMediaUploadTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/orvmediaupload
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
install(EXPORT OrvMediaUploadTargets NAMESPACE OrvMediaUpload::
  FILE OrvMediaUploadTargets.cmake DESTINATION ${ORV_INSTALL_CMAKEDIR})

set(ORV_HOSTS_FIND_LIBOBS TRUE)
if(WIN32)
  # The DLL exports libobs's util functions itself; hosts need its headers only.
  set(ORV_HOSTS_FIND_LIBOBS FALSE)
  foreach(dir IN LISTS LIBOBS_INCLUDE_DIRS)
    if(EXISTS ${dir}/util/base.h)
      install(DIRECTORY ${dir}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/obs FILES_MATCHING PATTERN "*.h*")
    endif()
  endforeach()
endif()
if(ORV_LIBOBS_TARGET STREQUAL "OBS::libobs")
  set(ORV_LIBOBS_FROM_CMAKE_PACKAGE TRUE)
else()
  set(ORV_LIBOBS_FROM_CMAKE_PACKAGE FALSE)
endif()
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/OrvMediaUploadConfig.cmake.in
  ${CMAKE_BINARY_DIR}/OrvMediaUploadConfig.cmake INSTALL_DESTINATION ${ORV_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/OrvMediaUploadConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/OrvMediaUploadConfig.cmake ${CMAKE_BINARY_DIR}/OrvMediaUploadConfigVersion.cmake
  DESTINATION ${ORV_INSTALL_CMAKEDIR})

# The pkg-config file finds its prefix from its own place, so an install with
# --prefix (or a moved tree) stays right.
file(RELATIVE_PATH ORV_PC_TO_PREFIX /orv-prefix/${ORV_INSTALL_PKGCONFIGDIR} /orv-prefix)
string(REGEX REPLACE "/$" "" ORV_PC_TO_PREFIX "${ORV_PC_TO_PREFIX}")
if(WIN32)
  set(ORV_PC_REQUIRES "")
  set(ORV_PC_LIBRARY OrvMediaUpload)
  set(ORV_PC_EXTRA_CFLAGS " -I\${includedir}/obs")
else()
  set(ORV_PC_REQUIRES libobs)
  set(ORV_PC_LIBRARY orvmediaupload)
  set(ORV_PC_EXTRA_CFLAGS "")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/orvmediaupload.pc.in ${CMAKE_BINARY_DIR}/orvmediaupload.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/orvmediaupload.pc DESTINATION ${ORV_INSTALL_PKGCONFIGDIR})

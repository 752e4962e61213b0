# Installs the library into a fresh prefix, builds the OBS plugin against the
# installed package alone, packs the archive a user unpacks into OBS's plugin
# folder, and removes the prefix again: the tests run the plugin from the
# archive with no library installed anywhere else.
# Inputs: BUILD_DIR, PLUGIN_SOURCE_DIR, WORK_DIR, CXX; QT_MAJOR (5) and PACK
# (ON): with PACK OFF it only builds, as for Qt 6, which Debian's OBS cannot
# load.
cmake_minimum_required(VERSION 3.25)

function(run_checked what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
endfunction()

if(NOT QT_MAJOR)
  set(QT_MAJOR 5)
endif()
if(NOT DEFINED PACK)
  set(PACK ON)
endif()
set(archive ${WORK_DIR}/orv-recording-upload.tar.gz)
file(REMOVE_RECURSE ${WORK_DIR}/prefix ${WORK_DIR}/plugin-build/package)
file(REMOVE ${archive})
file(MAKE_DIRECTORY ${WORK_DIR})
run_checked("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix)
run_checked("configure the plugin" ${CMAKE_COMMAND} -S ${PLUGIN_SOURCE_DIR} -B ${WORK_DIR}/plugin-build
  -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix -DCMAKE_CXX_COMPILER=${CXX} -DORV_OBS_QT_MAJOR=${QT_MAJOR})
run_checked("build the plugin" ${CMAKE_COMMAND} --build ${WORK_DIR}/plugin-build --parallel 4)
if(NOT PACK)
  file(REMOVE_RECURSE ${WORK_DIR}/prefix)
  return()
endif()
run_checked("pack the plugin" ${CMAKE_COMMAND} -E chdir ${WORK_DIR}/plugin-build cpack -G TGZ)
file(GLOB packed ${WORK_DIR}/plugin-build/package/orv-recording-upload-*.tar.gz)
list(LENGTH packed count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "cpack made no single archive: ${packed}")
endif()
file(RENAME ${packed} ${archive})
file(REMOVE_RECURSE ${WORK_DIR}/prefix)

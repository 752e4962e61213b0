# Installs the library into a fresh prefix, builds the OBS plugin against the
# installed package alone, and installs the plugin into OBS's per-user layout.
# Inputs: BUILD_DIR, PLUGIN_SOURCE_DIR, WORK_DIR, CXX.
cmake_minimum_required(VERSION 3.25)

function(run_checked what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
run_checked("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix)
run_checked("configure the plugin" ${CMAKE_COMMAND} -S ${PLUGIN_SOURCE_DIR} -B ${WORK_DIR}/plugin-build
  -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_INSTALL_PREFIX=${WORK_DIR}/plugins)
run_checked("build the plugin" ${CMAKE_COMMAND} --build ${WORK_DIR}/plugin-build --parallel 4)
run_checked("install the plugin" ${CMAKE_COMMAND} --install ${WORK_DIR}/plugin-build)
if(NOT EXISTS ${WORK_DIR}/plugins/orv-recording-upload/bin/64bit/orv-recording-upload.so)
  message(FATAL_ERROR "the plugin was not installed in OBS's layout")
endif()

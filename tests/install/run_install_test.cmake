# Installs the build tree into a fresh prefix, builds a small host against it
# through the CMake package and through pkg-config alone, and runs both.
# Inputs: BUILD_DIR, SOURCE_DIR, WORK_DIR, CXX, SANITIZE (may be empty).
cmake_minimum_required(VERSION 3.25)

function(run_checked what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run_checked("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

file(GLOB_RECURSE pc_files ${prefix}/*/orvmediaupload.pc)
list(LENGTH pc_files pc_count)
if(NOT pc_count EQUAL 1)
  message(FATAL_ERROR "expected one orvmediaupload.pc under ${prefix}, found: ${pc_files}")
endif()
get_filename_component(pc_dir ${pc_files} DIRECTORY)
get_filename_component(libdir ${pc_dir} DIRECTORY)
if(NOT EXISTS ${prefix}/include/orvmediaupload/OrvMediaUpload.h)
  message(FATAL_ERROR "umbrella header not installed")
endif()
execute_process(COMMAND readelf -d ${libdir}/liborvmediaupload.so OUTPUT_VARIABLE dynamic)
if(NOT dynamic MATCHES "SONAME[^\n]*liborvmediaupload\\.so\\.1")
  message(FATAL_ERROR "installed library lacks its SONAME:\n${dynamic}")
endif()

# One address-taking line per util function libobs provides on Linux.
file(STRINGS ${SOURCE_DIR}/util_names.txt names REGEX "^[a-z]")
set(refs "")
foreach(name IN LISTS names)
  string(APPEND refs "    {\"${name}\", reinterpret_cast<const void*>(&${name})},\n")
endforeach()
file(WRITE ${WORK_DIR}/util_refs.inc "${refs}")

set(extra_flags "")
if(SANITIZE)
  set(extra_flags "-fsanitize=${SANITIZE}")
endif()

run_checked("configure the CMake host" ${CMAKE_COMMAND} -S ${SOURCE_DIR}/host -B ${WORK_DIR}/cmake-host
  -DCMAKE_PREFIX_PATH=${prefix} -DORV_UTIL_REFS_DIR=${WORK_DIR} -DCMAKE_CXX_COMPILER=${CXX}
  "-DCMAKE_CXX_FLAGS=${extra_flags}" "-DCMAKE_EXE_LINKER_FLAGS=${extra_flags}")
run_checked("build the CMake host" ${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-host)

set(ENV{PKG_CONFIG_PATH} ${pc_dir})
run_checked("pkg-config" pkg-config --cflags --libs orvmediaupload)
string(STRIP "${last_output}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(extra_list UNIX_COMMAND "${extra_flags}")
run_checked("build the pkg-config host" ${CXX} -std=c++17 ${extra_list} -I${WORK_DIR}
  ${SOURCE_DIR}/host/host.cpp ${pc_flags} -o ${WORK_DIR}/pc-host)

string(REPEAT "x" 4095 kept)
set(expected_out "info: runExe stop \ninfo: ${kept}\n")
foreach(host cmake-host/cmake-host pc-host)
  set(exe ${WORK_DIR}/${host})
  set(env_args LD_LIBRARY_PATH=${libdir})

  run_checked("${host} util" ${CMAKE_COMMAND} -E env ${env_args} ${exe} util)
  if(NOT last_output MATCHES "^util ok [0-9]+\n$")
    message(FATAL_ERROR "${host} util printed: ${last_output}")
  endif()

  set(debug_file ${WORK_DIR}/debug-output.txt)
  file(REMOVE ${debug_file})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${env_args} ORV_DEBUG_OUTPUT=${debug_file} ${exe} log
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${host} log failed (${rc}):\n${out}\n${err}")
  endif()
  if(NOT out STREQUAL expected_out)
    message(FATAL_ERROR "${host} log: standard output differs:\n[${out}]")
  endif()
  if(NOT err MATCHES "^error: disk 4\nerror: bmalloc: [^\n]*\n$")
    message(FATAL_ERROR "${host} log: standard error differs:\n[${err}]")
  endif()
  if(NOT EXISTS ${debug_file})
    message(FATAL_ERROR "${host} log: nothing reached the debugger output")
  endif()
  file(READ ${debug_file} debug_text)
  if(NOT debug_text STREQUAL "runExe stop ")
    message(FATAL_ERROR "${host} log: debugger output differs:\n[${debug_text}]")
  endif()
  message(STATUS "${host}: ok")
endforeach()

# Fails when an object file of the library holds a static initialiser: code
# that would run when a host loads the library (a global std::mutex on
# mingw, a global std::string or shared_ptr anywhere). The library's globals
# must all be constant-initialised and trivially destructible.
# cmake -DNM=<nm> -DOBJECTS=<a;b;...> -P check_no_load_time_code.cmake
set(offenders "")
foreach(object IN LISTS OBJECTS)
  execute_process(COMMAND ${NM} ${object} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${object}")
  endif()
  if(symbols MATCHES "_GLOBAL__sub_I_")
    string(APPEND offenders "  ${object}\n")
  endif()
endforeach()
if(offenders)
  message(FATAL_ERROR "static initialisers (load-time code) in:\n${offenders}")
endif()
list(LENGTH OBJECTS count)
message(STATUS "${count} objects, no load-time code")

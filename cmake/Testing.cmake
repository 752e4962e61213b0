find_package(GTest REQUIRED)

include(${CMAKE_CURRENT_LIST_DIR}/TestWarnings.cmake)

# orv_add_gtest(NAME name SOURCES a.cpp ... [LIBS ...] [LABELS unit|integration|interop ...] [TIMEOUT s])
# Links the internal archive by default so tests reach hidden internals.
function(orv_add_gtest)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  if(NOT T_LIBS)
    set(T_LIBS orv_internal)
  endif()
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  if(TARGET orv-oss-server)
    add_dependencies(${T_NAME} orv-oss-server)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "ORV_BIN_DIR=${CMAKE_BINARY_DIR}/bin;ORV_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

include_guard(GLOBAL)

# Test code is held to the library's warnings, and by default fails on them:
# a warning there is as likely a fault as in the library. A compiler newer
# than the one the project is checked with may warn where this one does not;
# -DORV_TEST_WERROR=OFF then still builds.
option(ORV_TEST_WERROR "Treat warnings in test code as errors" ON)

# orv_test_warnings(DIRECTORIES dir ... [WARN_ONLY dir ...])
# Every target those folders define (not those of their subfolders), so a
# target added later cannot be left out. Folders also named in WARN_ONLY
# still have warnings to fix: they are shown there, not failed on.
function(orv_test_warnings)
  cmake_parse_arguments(W "" "" "DIRECTORIES;WARN_ONLY" ${ARGN})
  foreach(dir IN LISTS W_DIRECTORIES)
    set(werror ${ORV_TEST_WERROR})
    if(dir IN_LIST W_WARN_ONLY)
      set(werror OFF)
    endif()
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
        target_compile_options(${target} PRIVATE -Wall -Wextra $<$<BOOL:${werror}>:-Werror>)
      endif()
    endforeach()
  endforeach()
endfunction()

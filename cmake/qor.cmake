# One static library per component directory. Sources are found by globbing so that adding a
# module is adding its two files: `x.h` + `x.cpp`, with its unit tests in `x_test.cpp` beside it.

# qor_component(<target> DIR <dir> [DEPS <targets...>] [TEST_DEPS <targets...>]
#               [EXCLUDE <file names...>])
#   Builds <target> from every .cpp under <dir> (recursively) except *_test.cpp, *_fuzz.cpp and
#   the EXCLUDE'd names (sources that form a smaller library of their own), and <target>_tests
#   from every *_test.cpp, registered with CTest (not in a fuzz build).
function(qor_component target)
  cmake_parse_arguments(ARG "" "DIR" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE all_cpp CONFIGURE_DEPENDS "${ARG_DIR}/*.cpp")
  foreach(name IN LISTS ARG_EXCLUDE)
    list(FILTER all_cpp EXCLUDE REGEX "/${name}$")
  endforeach()
  set(lib_srcs "")
  set(test_srcs "")
  foreach(f IN LISTS all_cpp)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND test_srcs "${f}")
    elseif(NOT f MATCHES "_fuzz\\.cpp$")
      list(APPEND lib_srcs "${f}")
    endif()
  endforeach()

  if(lib_srcs)
    add_library(${target} STATIC ${lib_srcs})
    target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()

  # A fuzz build makes the libraries and the fuzz programs only.
  if(test_srcs AND NOT QOR_FUZZ)
    add_executable(${target}_tests ${test_srcs})
    target_link_libraries(${target}_tests PRIVATE ${target} ${ARG_TEST_DEPS} GTest::gtest GTest::gtest_main)
    gtest_discover_tests(${target}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()

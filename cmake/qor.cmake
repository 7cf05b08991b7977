# One static library per component directory. Sources are found by globbing so that adding a
# module is adding its two files: `x.h` + `x.cpp`, with its unit tests in `x_test.cpp` beside it.

# qor_component(<target> DIR <dir> [DEPS <targets...>] [TEST_DEPS <targets...>]
#               [EXCLUDE <file names...>])
#   Builds <target> from every .cpp under <dir> (recursively) except *_test.cpp, *_fuzz.cpp and
#   the EXCLUDE'd names (sources that form a smaller library of their own), and <target>_tests
#   from every *_test.cpp, registered with CTest.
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

  # A fuzz build makes the tests too: one sanitizer tree serves the tests and the fuzz programs
  # (tools/fuzz.sh builds only the fuzz programs of it when it runs alone).
  if(test_srcs)
    add_executable(${target}_tests ${test_srcs})
    target_link_libraries(${target}_tests PRIVATE ${target} ${ARG_TEST_DEPS} GTest::gtest GTest::gtest_main)
    # Every test program reaches the header-only helpers as "tests/support/<name>.h".
    target_include_directories(${target}_tests PRIVATE "${PROJECT_SOURCE_DIR}")
    gtest_discover_tests(${target}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# qor_link_allocator(<target>)
#   With QOR_USE_JEMALLOC, every program that links <target> links jemalloc in place of the C
#   library's allocator, and with it the object of <target> that sets jemalloc up (its
#   `malloc_conf`), even where the program calls nothing of that object.
function(qor_link_allocator target)
  if(QOR_USE_JEMALLOC)
    target_compile_definitions(${target} PRIVATE QOR_JEMALLOC)
    target_link_libraries(${target} PUBLIC PkgConfig::JEMALLOC)
    target_link_options(${target} INTERFACE "LINKER:--undefined=malloc_conf")
    if(TARGET ${target}_tests)
      target_compile_definitions(${target}_tests PRIVATE QOR_JEMALLOC)
    endif()
  endif()
endfunction()

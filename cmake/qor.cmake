# One static library per component directory. Sources are found by globbing so that adding a
# module is adding its two files: `x.h` + `x.cpp`, with its unit tests in `x_test.cpp` beside it.

# Test code is built for the time it takes to compile, not to run: the product code it drives
# keeps the build's own optimisation, while the tests' bodies (GoogleTest, coroutine-heavy
# fixtures) are the larger half of the build and run once. Line tables keep failures' stack
# traces readable. Empty: the build's flags as they are.
set(QOR_TEST_COMPILE_OPTIONS "-O1;-g1" CACHE STRING
    "Compile options of the unit tests and their support code in a RelWithDebInfo build")

# qor_test_compile_options(<target>)
#   Gives <target>, test code, QOR_TEST_COMPILE_OPTIONS after the build's own flags.
function(qor_test_compile_options target)
  if(QOR_TEST_COMPILE_OPTIONS)
    target_compile_options(${target} PRIVATE
                           "$<$<CONFIG:RelWithDebInfo>:${QOR_TEST_COMPILE_OPTIONS}>")
  endif()
endfunction()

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
    qor_test_compile_options(${target}_tests)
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

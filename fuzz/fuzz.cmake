# Clang builds and the libFuzzer targets. Included from the top level before the components, so
# that its compile options reach every target.
#
# With -DQOR_FUZZ=ON (clang 16 or later) the whole tree is built with coverage instrumentation,
# and each src/**/*_fuzz.cpp becomes a libFuzzer program of that name that links the component
# libraries it exercises, as a unit test does. The unit tests are part of such a build as well
# (they run with the instrumentation's hooks left empty), so that one clang ASan+UBSan tree
# serves both. tools/fuzz.sh configures, builds and runs it.

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    # Result is libstdc++'s std::expected, which needs constrained special members (destructors
    # trivial or not by a requires-clause); clang has them from 16 on.
    message(FATAL_ERROR "clang ${CMAKE_CXX_COMPILER_VERSION} cannot build std::expected: "
                        "use clang++-16")
  elseif(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
    # Clang 16 to 18 have those members but still announce the older concepts level (201907),
    # so libstdc++ 12 hides <expected> from them (and keeps its older std::variant). Announce
    # the level gcc 12 announces, so that clang compiles the same library code as gcc does.
    add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L)
  endif()
  # Asio recognises clang's coroutines only through <experimental/coroutine>, which only libc++
  # has; clang compiles the C++20 ones of libstdc++'s <coroutine>, which the runtime uses.
  add_compile_definitions(ASIO_HAS_CO_AWAIT=1)
endif()

if(QOR_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QOR_FUZZ needs clang: -DCMAKE_CXX_COMPILER=clang++-16")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)

  # The end of the configure step: every fuzz source must have become a program, so that a new
  # one in a component that does not call qor_fuzz_targets fails here, not silently.
  function(qor_check_fuzz_targets)
    file(GLOB_RECURSE fuzz_srcs CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/*_fuzz.cpp")
    foreach(src IN LISTS fuzz_srcs)
      get_filename_component(name "${src}" NAME_WE)
      if(NOT TARGET ${name})
        file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${src}")
        message(FATAL_ERROR "${rel} has no fuzz program: its component's CMakeLists.txt must "
                            "call qor_fuzz_targets")
      endif()
    endforeach()
  endfunction()
  cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL qor_check_fuzz_targets)
endif()

# qor_fuzz_targets(<component target> [DEPS <targets...>])
#   Called from a component's CMakeLists.txt: in a fuzz build, makes each *_fuzz.cpp under the
#   calling directory (recursively) a libFuzzer program linking <component target> and DEPS.
#   Does nothing in other builds.
function(qor_fuzz_targets component)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  if(NOT QOR_FUZZ)
    return()
  endif()
  file(GLOB_RECURSE fuzz_srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp")
  foreach(src IN LISTS fuzz_srcs)
    get_filename_component(name "${src}" NAME_WE)
    add_executable(${name} "${src}")
    target_link_libraries(${name} PRIVATE ${component} ${ARG_DEPS})
    target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}")  # fuzz/finding.h
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    # All in the top of the build tree, where tools/fuzz.sh runs them.
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}")
  endforeach()
endfunction()

# Clang builds and the libFuzzer targets. Included from the top level before the components, so
# that its compile options reach every target.
#
# - clang before 16 cannot see libstdc++'s std::expected; a small stand-in is force-included.
# - With -DQOR_FUZZ=ON (clang only) every library is built with coverage instrumentation and
#   each src/**/*_fuzz.cpp becomes a libFuzzer program of that name. The targets link only the
#   code they exercise: the wire-format code (base, the local socket and memory layers, the
#   message model and framing, the pairing and mesh codecs, the roster and seed-update bodies),
#   or for the quic_* targets the QUIC endpoint layer with ngtcp2 and GnuTLS, which they drive
#   without running the runtime's coroutines.
#   tools/fuzz.sh configures, builds and runs them.

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  add_compile_options("SHELL:-include ${CMAKE_CURRENT_LIST_DIR}/expected_compat.h")
  # Asio looks for clang's coroutines in <experimental/coroutine>, which only libc++ has; clang
  # 14 compiles the C++20 ones of libstdc++'s <coroutine>, so that the runtime's headers build.
  add_compile_definitions(ASIO_HAS_CO_AWAIT=1)
endif()

if(QOR_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QOR_FUZZ needs clang: -DCMAKE_CXX_COMPILER=clang++-14")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)

  function(qor_add_fuzz_targets)
    file(GLOB base_srcs CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/base/*.cpp")
    list(FILTER base_srcs EXCLUDE REGEX "_test\\.cpp$")
    set(wire_srcs ${base_srcs}
        "${PROJECT_SOURCE_DIR}/src/platform/fd_wait.cpp"
        "${PROJECT_SOURCE_DIR}/src/platform/local_socket.cpp"
        "${PROJECT_SOURCE_DIR}/src/platform/memory.cpp"
        "${PROJECT_SOURCE_DIR}/src/ipc/attach.cpp")
    foreach(m msg msg_b64 frame codec transport conn_writer)
      list(APPEND wire_srcs "${PROJECT_SOURCE_DIR}/src/ipc/${m}.cpp")
    endforeach()
    # The pairing and mesh codecs, with the crypto their error types and proofs reach.
    list(APPEND wire_srcs "${PROJECT_SOURCE_DIR}/src/proto/identity.cpp")
    foreach(m wire spake spake2 transcript mac ratelimit)
      list(APPEND wire_srcs "${PROJECT_SOURCE_DIR}/src/net/pairing/${m}.cpp")
    endforeach()
    # The multicast DNS packet reader and writer.
    list(APPEND wire_srcs "${PROJECT_SOURCE_DIR}/src/net/mdns_wire.cpp")
    foreach(m seedproof registry)
      list(APPEND wire_srcs "${PROJECT_SOURCE_DIR}/src/net/mesh/${m}.cpp")
    endforeach()
    # The bodies of the seed-proof stream that follow the proofs.
    list(APPEND wire_srcs "${PROJECT_SOURCE_DIR}/src/nethost/rostersync.cpp")
    add_library(qor_fuzz_wire STATIC ${wire_srcs})
    target_include_directories(qor_fuzz_wire PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(qor_fuzz_wire PUBLIC nlohmann_json::nlohmann_json Threads::Threads
                          PkgConfig::SODIUM)
    # The QUIC endpoint layer, with what it uses of the platform, the runtime and local-network
    # discovery.
    set(quic_srcs ${base_srcs}
        "${PROJECT_SOURCE_DIR}/src/platform/memory.cpp"
        "${PROJECT_SOURCE_DIR}/src/proto/identity.cpp")
    foreach(m runtime quic quic_core quic_tls quic_addr quic_probe mdns mdns_wire)
      list(APPEND quic_srcs "${PROJECT_SOURCE_DIR}/src/net/${m}.cpp")
    endforeach()
    add_library(qor_fuzz_quic STATIC ${quic_srcs})
    # clang 14 cannot emit coroutines under UBSan ("Cannot represent a difference across
    # sections"): the files with coroutines go without it, under ASan still. The receive
    # path, quic_core.cpp, has both.
    set_source_files_properties("${PROJECT_SOURCE_DIR}/src/net/runtime.cpp"
                                "${PROJECT_SOURCE_DIR}/src/net/quic.cpp"
                                "${PROJECT_SOURCE_DIR}/src/net/mdns.cpp"
                                TARGET_DIRECTORY qor_fuzz_quic
                                PROPERTIES COMPILE_OPTIONS "-fno-sanitize=undefined")
    target_include_directories(qor_fuzz_quic PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(qor_fuzz_quic PUBLIC nlohmann_json::nlohmann_json Threads::Threads
                          PkgConfig::SODIUM PkgConfig::NGTCP2 PkgConfig::GNUTLS)
    file(GLOB_RECURSE fuzz_srcs CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/*_fuzz.cpp")
    foreach(src IN LISTS fuzz_srcs)
      get_filename_component(name "${src}" NAME_WE)
      add_executable(${name} "${src}")
      if(name MATCHES "^quic_")
        target_link_libraries(${name} PRIVATE qor_fuzz_quic)
      else()
        target_link_libraries(${name} PRIVATE qor_fuzz_wire)
      endif()
      target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    endforeach()
  endfunction()
  # After the components have defined their libraries.
  cmake_language(DEFER CALL qor_add_fuzz_targets)
endif()

# The release artefacts: a fully static zerla-agent and its packed copy, both built by the
# `release` target. The static programs link the same libraries as the dynamic build, but every
# third-party dependency as a static archive, in one explicit order: CMake would move imported
# pkg-config targets behind plain paths, which breaks the single pass the linker makes.

set(zerla_static_archive_names
  # agent
  yaml-cpp sqlite3 xxhash miniupnpc natpmp z
  # peer-to-peer stack
  sodium protobuf-lite ssl zstd
  # QUIC stack: QPACK, then GnuTLS and its chain, each before what it needs
  nghttp3 gnutls hogweed nettle tasn1 idn2 unistring gmp
  # base
  crypto)

# One configure holds the dynamic and the static build, so FindOpenSSL / FindProtobuf (which
# cache one flavour) cannot serve both: the static archives are found by file name.
set(zerla_static_archives)
foreach(name ${zerla_static_archive_names})
  string(MAKE_C_IDENTIFIER "${name}" var)
  find_library(ZERLA_STATIC_${var} NAMES lib${name}.a REQUIRED)
  list(APPEND zerla_static_archives ${ZERLA_STATIC_${var}})
endforeach()

add_library(zerla_static_deps INTERFACE)
target_link_libraries(zerla_static_deps INTERFACE ${zerla_static_archives} atomic Threads::Threads)
target_link_options(zerla_static_deps INTERFACE -static)

# Debian has no static p11-kit; the static GnuTLS gets our stand-in that reports PKCS#11 as
# unsupported. Linked as objects so it is always in, ahead of the archives that need it.
add_library(zerla_p11_kit_stub OBJECT ${PROJECT_SOURCE_DIR}/tools/static/p11_kit_stub.c)
target_include_directories(zerla_p11_kit_stub PRIVATE ${GNUTLS_INCLUDE_DIRS})
zerla_warnings(zerla_p11_kit_stub)

# A fully static program: `sources`, our libraries `LIBS` (archives, dependents first), and the
# ordered third-party archives with the p11-kit stand-in.
function(zerla_static_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} $<TARGET_OBJECTS:zerla_p11_kit_stub>)
  foreach(lib ${ARG_LIBS})
    get_target_property(type ${lib} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      target_link_libraries(${name} PRIVATE $<TARGET_FILE:${lib}>)
    endif()
    add_dependencies(${name} ${lib})
  endforeach()
  target_link_libraries(${name} PRIVATE zerla_static_deps)
  zerla_warnings(${name})
endfunction()

# `output` is `input_target` packed behind the unpacking stub; `target` builds it.
function(zerla_pack target input_target output)
  add_custom_command(OUTPUT ${output}
    COMMAND zerla_packer --stub $<TARGET_FILE:zerla_unpack_stub> --output ${output}
            $<TARGET_FILE:${input_target}>
    DEPENDS zerla_packer zerla_unpack_stub ${input_target}
    COMMENT "Packing ${output}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${output})
endfunction()

add_executable(zerla_packer ${PROJECT_SOURCE_DIR}/tools/packer/packer.cpp)
target_link_libraries(zerla_packer PRIVATE zerla_base PkgConfig::ZSTD)
set_target_properties(zerla_packer PROPERTIES OUTPUT_NAME zerla-packer)
zerla_warnings(zerla_packer)

# The stub stays small: size-optimised, unused sections dropped, stripped.
add_executable(zerla_unpack_stub ${PROJECT_SOURCE_DIR}/tools/packer/stub.c)
target_compile_options(zerla_unpack_stub PRIVATE -Os -ffunction-sections -fdata-sections)
target_link_libraries(zerla_unpack_stub PRIVATE ${ZERLA_STATIC_zstd})
target_link_options(zerla_unpack_stub PRIVATE -static -s -Wl,--gc-sections)
set_target_properties(zerla_unpack_stub PROPERTIES OUTPUT_NAME zerla-unpack-stub)
zerla_warnings(zerla_unpack_stub)

# main.cpp compiled once more with the agent's compile settings only; its link settings name
# the shared libraries.
add_library(zerla_agent_main_static OBJECT ${PROJECT_SOURCE_DIR}/cmd/zerla-agent/main.cpp)
target_link_libraries(zerla_agent_main_static PRIVATE zerla_agent)
zerla_warnings(zerla_agent_main_static)

zerla_static_executable(zerla-agent-static
  SOURCES $<TARGET_OBJECTS:zerla_agent_main_static>
  LIBS zerla_agent zerla_p2p zerla_quic zerla_base)
# Shipped stripped; the dynamic build keeps the debug information.
target_link_options(zerla-agent-static PRIVATE -s)

zerla_pack(zerla-agent-packed zerla-agent-static ${PROJECT_BINARY_DIR}/zerla-agent.packed)

add_custom_target(release DEPENDS zerla-agent-static zerla-agent-packed)

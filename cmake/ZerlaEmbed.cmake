# Files embedded in the program at build time: every file below a folder becomes a byte array
# in a generated source, listed by its path relative to that folder. The source is made again
# whenever a file of the folder changes (a new file is picked up at configure).
#
#   zerla_embed_folder(TARGET zerla_agent FOLDER internal/webServer/resource
#                      FUNCTION "zerla::webServer::PortalFiles")
#
# defines `std::span<const zerla::webServer::EmbeddedFile> zerla::webServer::PortalFiles()`,
# declared in internal/webServer/embedded_files.h.
function(zerla_embed_folder)
  cmake_parse_arguments(arg "" "TARGET;FOLDER;FUNCTION" "" ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${arg_FOLDER}/*)
  string(MAKE_C_IDENTIFIER ${arg_FOLDER} id)
  set(out ${PROJECT_BINARY_DIR}/generated/embed_${id}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DFOLDER=${PROJECT_SOURCE_DIR}/${arg_FOLDER} -DOUT=${out}
      -DFUNCTION=${arg_FUNCTION} -P ${PROJECT_SOURCE_DIR}/cmake/ZerlaEmbedWrite.cmake
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/ZerlaEmbedWrite.cmake
    COMMENT "Embedding ${arg_FOLDER}")
  target_sources(${arg_TARGET} PRIVATE ${out})
endfunction()

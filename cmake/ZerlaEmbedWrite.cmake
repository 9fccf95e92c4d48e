# Writes the embedding source of ZerlaEmbed.cmake: run as a script with FOLDER, OUT, FUNCTION.
file(GLOB_RECURSE files RELATIVE ${FOLDER} ${FOLDER}/*)
list(SORT files)
string(REGEX REPLACE "::[^:]+$" "" namespace ${FUNCTION})
string(REGEX REPLACE "^.*::" "" name ${FUNCTION})
set(arrays "")
set(entries "")
set(n 0)
foreach(file ${files})
  file(READ ${FOLDER}/${file} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(APPEND arrays "const unsigned char kFile${n}[] = {${bytes}0};\n")
  string(APPEND entries "    {\"${file}\", {reinterpret_cast<const char*>(kFile${n}), ${size}}},\n")
  math(EXPR n "${n} + 1")
endforeach()
file(WRITE ${OUT}.tmp "// Generated from ${FOLDER}; do not edit.
#include \"internal/webServer/embedded_files.h\"

namespace ${namespace} {
namespace {
${arrays}
const zerla::webServer::EmbeddedFile kFiles[] = {
${entries}};
}  // namespace

std::span<const zerla::webServer::EmbeddedFile> ${name}() { return kFiles; }

}  // namespace ${namespace}
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)

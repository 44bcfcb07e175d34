# Turns the viewer page's files into a C++ source (the embedded_files.h table),
# so that the program serves them without reading any file at run time.
#   cmake -DSOURCE_DIR=<www folder> -DOUTPUT=<file.cpp> -P cmake/EmbedFiles.cmake
file(GLOB files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*.html ${SOURCE_DIR}/*.js ${SOURCE_DIR}/*.css)
list(SORT files)
set(arrays "")
set(rows "")
set(index 0)
foreach(name ${files})
  file(READ ${SOURCE_DIR}/${name} hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  if(name MATCHES "\\.html$")
    set(mime "text/html; charset=utf-8")
  elseif(name MATCHES "\\.js$")
    set(mime "text/javascript; charset=utf-8")
  else()
    set(mime "text/css; charset=utf-8")
  endif()
  string(APPEND arrays "const unsigned char file${index}[] = {\n${bytes}0};\n")
  string(APPEND rows "    {\"/${name}\", \"${mime}\", file${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
set(content "// Generated from tools/velmarix/viewer/www by cmake/EmbedFiles.cmake; do not edit.
#include \"embedded_files.h\"

namespace velmarix_viewer {
namespace {
${arrays}} // namespace

const EmbeddedFile kEmbeddedFiles[] = {
${rows}};
const size_t kEmbeddedFileCount = ${index};

const EmbeddedFile *findEmbeddedFile(std::string_view path) {
    if (path == \"/\") path = \"/index.html\";
    for (size_t i = 0; i < kEmbeddedFileCount; ++i)
        if (path == kEmbeddedFiles[i].path) return &kEmbeddedFiles[i];
    return nullptr;
}

} // namespace velmarix_viewer
")
# Rewritten only when it changes, so that an unchanged page rebuilds nothing.
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUTPUT} "${content}")
endif()

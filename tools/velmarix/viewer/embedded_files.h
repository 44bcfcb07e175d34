// The page's files (HTML, JavaScript modules, CSS), compiled into the program
// from tools/velmarix/viewer/www/ by the build (cmake/EmbedFiles.cmake), so
// that an installed viewer needs no files at run time.
#pragma once

#include <cstddef>
#include <string_view>

namespace velmarix_viewer {

struct EmbeddedFile {
    const char *path; // "/index.html", "/app.js", ...
    const char *mimeType;
    const unsigned char *data;
    size_t size;
};

extern const EmbeddedFile kEmbeddedFiles[];
extern const size_t kEmbeddedFileCount;

// The file served for a request path ("/" is "/index.html"); null if none.
const EmbeddedFile *findEmbeddedFile(std::string_view path);

} // namespace velmarix_viewer

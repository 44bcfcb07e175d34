// The lens data a recording carries, for `velmarix info`.
#pragma once

#include <string>
#include <vector>

namespace velmarix_cli {

// Lines of the listing ("lens:             ..."), one per record; a line
// saying there is none for files without lens data.
std::vector<std::string> lensInfoLines(const char *path);
// The same as a JSON object (null when the file carries none).
std::string lensInfoJson(const char *path);

} // namespace velmarix_cli

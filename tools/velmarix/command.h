// Subcommands of the `velmarix` program register themselves here; each lives
// in a file of its own (stream.cpp, record.cpp, ...).
#pragma once

#include <string_view>

namespace velmarix_cli {

using CommandFunction = int (*)(int argc, char **argv); // argv[0] is the subcommand name

struct Command {
    Command(std::string_view name, std::string_view summary, CommandFunction run);
    std::string_view name;
    std::string_view summary;
    CommandFunction run;
    Command *next;
};

} // namespace velmarix_cli

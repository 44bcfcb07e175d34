// The subcommands of the `velmarix` program. Each lives in a file of its own
// (stream.cpp, record.cpp, ...) and defines one `Command`; commands.cpp lists
// them in one table. A command adds its options to the parser (`setup`), and
// `run` does the work once the whole command line has been read and checked.
//
// Adding a subcommand: a new file defining
//     extern const Command publishCommand{"publish", "one line for the command list", &setup, &run};
// (`extern` gives it the linkage the table needs) and the line X(publish) in
// the list in commands.cpp.
#pragma once

#include <CLI/CLI.hpp>

#include <span>
#include <string_view>

namespace velmarix_cli {

struct Command {
    std::string_view name;
    std::string_view summary;
    void (*setup)(CLI::App &app); // adds the options, the help text and the checks
    int (*run)();                 // the exit code: 0 success, 1 failure, 2 usage error
};

// The table of commands (commands.cpp), in the order of the command list.
std::span<const Command *const> commands();

} // namespace velmarix_cli

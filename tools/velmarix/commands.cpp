// The table of `velmarix` subcommands: each is defined in a file of its own.
#include "command.h"

namespace velmarix_cli {

// Holds the list of subcommands once and expands it twice, first into declarations and then into
// the table that commands() returns. The order here is the order of the table. A name X(foo) needs
// a fooCommand with external linkage defined in some source file, or the program does not link.
#define VELMARIX_COMMANDS(X)                                                                                           \
    X(camera)                                                                                                          \
    X(demo)                                                                                                            \
    X(discover)                                                                                                        \
    X(export)                                                                                                          \
    X(flash)                                                                                                           \
    X(info)                                                                                                            \
    X(play)                                                                                                            \
    X(publish)                                                                                                         \
    X(record)                                                                                                          \
    X(repair)                                                                                                          \
    X(stream)                                                                                                          \
    X(view)

// For X(play) this yields: extern const Command playCommand;
#define VELMARIX_DECLARE_COMMAND(name) extern const Command name##Command;
VELMARIX_COMMANDS(VELMARIX_DECLARE_COMMAND)
#define VELMARIX_LIST_COMMAND(name) &name##Command,

std::span<const Command *const> commands() {
    // Static, because the returned span only refers to the array and must stay valid after the
    // call. The entries are addresses, so the table does not depend on the order in which the
    // files' Command objects are initialized.
    static const Command *const table[] = {VELMARIX_COMMANDS(VELMARIX_LIST_COMMAND)};
    return table;
}

} // namespace velmarix_cli

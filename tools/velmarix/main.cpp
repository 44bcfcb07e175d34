// `velmarix`: the command-line client of the library.
#include "command.h"
#include "options.h"

#include <velmarix/velmarix.h>

#include <cstdio>
#include <cstring>

namespace velmarix_cli {
namespace {
Command *&registry() {
    static Command *head = nullptr;
    return head;
}
} // namespace

Command::Command(std::string_view n, std::string_view s, CommandFunction r) : name(n), summary(s), run(r), next(nullptr) {
    Command **at = &registry();
    while (*at && (*at)->name < name) at = &(*at)->next;
    next = *at;
    *at = this;
}

static int usage(FILE *out) {
    int32_t major = 0, minor = 0, patch = 0;
    ORVgetVersion(&major, &minor, &patch, nullptr, 0, nullptr, nullptr);
    std::fprintf(out, "velmarix %d.%d.%d: time-of-flight camera client\n\nusage: velmarix <command> [options]\n\ncommands:\n",
                 major, minor, patch);
    for (Command *c = registry(); c; c = c->next)
        std::fprintf(out, "  %-10.*s %.*s\n", static_cast<int>(c->name.size()), c->name.data(),
                     static_cast<int>(c->summary.size()), c->summary.data());
    std::fprintf(out, "\n'velmarix <command> --help' describes a command.\n");
    return out == stdout ? 0 : 2;
}

} // namespace velmarix_cli

int main(int argc, char **argv) {
    using namespace velmarix_cli;
    if (argc < 2) return usage(stderr);
    prepareSimulatedK40(argc, argv);
    if (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "help"))
        return usage(stdout);
    for (Command *c = registry(); c; c = c->next)
        if (c->name == argv[1]) return c->run(argc - 1, argv + 1);
    std::fprintf(stderr, "velmarix: unknown command '%s'\n", argv[1]);
    return usage(stderr);
}

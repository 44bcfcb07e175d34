// `velmarix`: the command-line client of the library.
#include "command.h"
#include "options.h"

#include <velmarix/velmarix.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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
    std::fprintf(out, "\n'velmarix help <command>' describes a command; 'velmarix --version' prints the version.\n"
                 "Every --option VALUE may also be written --option=VALUE. Exit codes: 0 success, 1 failure,\n"
                 "2 usage error.\n");
    return out == stdout ? 0 : 2;
}

} // namespace velmarix_cli

int main(int argc, char **argv) {
    using namespace velmarix_cli;
    if (argc < 2) return usage(stderr);
    prepareSimulatedK40(argc, argv);
    if (!std::strcmp(argv[1], "--version") || !std::strcmp(argv[1], "version")) {
        int32_t major = 0, minor = 0, patch = 0;
        ORVgetVersion(&major, &minor, &patch, nullptr, 0, nullptr, nullptr);
        std::printf("velmarix %d.%d.%d\n", major, minor, patch);
        return 0;
    }
    if (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "help")) {
        if (argc < 3) return usage(stdout);
        // help COMMAND: the command's own description.
        for (Command *c = registry(); c; c = c->next)
            if (c->name == argv[2]) {
                char help[] = "--help";
                char *args[] = {argv[2], help, nullptr};
                return c->run(2, args);
            }
        std::fprintf(stderr, "velmarix: unknown command '%s'\nrun 'velmarix help' for the commands\n", argv[2]);
        return 2;
    }
    // "--option=value" reads as "--option value" for every command.
    std::vector<std::string> words;
    words.reserve(static_cast<size_t>(argc) * 2);
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        const size_t equals = word.find('=');
        if (word.size() > 2 && word.compare(0, 2, "--") == 0 && equals != std::string::npos && equals > 2) {
            words.push_back(word.substr(0, equals));
            words.push_back(word.substr(equals + 1));
        } else {
            words.push_back(word);
        }
    }
    std::vector<char *> args;
    args.reserve(words.size() + 1);
    for (std::string &word : words) args.push_back(word.data());
    args.push_back(nullptr);
    for (Command *c = registry(); c; c = c->next)
        if (c->name == args[0]) return c->run(static_cast<int>(words.size()), args.data());
    std::fprintf(stderr, "velmarix: unknown command '%s'\nrun 'velmarix help' for the commands\n", argv[1]);
    return 2;
}

// `velmarix`: the command-line client of the library. The subcommands
// (commands.cpp) add their options to one parser (CLI11); the help, the
// usage errors and the exit codes come from it the same way for all.
#include "command.h"
#include "options.h"

#include <velmarix/velmarix.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace velmarix_cli {
namespace {

std::string versionText() {
    // The zeros keep the text defined if the call leaves a number unwritten.
    int32_t major = 0, minor = 0, patch = 0;
    ORVgetVersion(&major, &minor, &patch, nullptr, 0, nullptr, nullptr);
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

int usage(FILE *out) {
    std::fprintf(out, "velmarix %s: time-of-flight camera client\n\nusage: velmarix <command> [options]\n\ncommands:\n",
                 versionText().c_str());
    // Names and summaries are printed by length with %.*s, so they need no terminating zero;
    // printf wants that length as an int, hence the casts.
    for (const Command *c : commands())
        std::fprintf(out, "  %-10.*s %.*s\n", static_cast<int>(c->name.size()), c->name.data(),
                     static_cast<int>(c->summary.size()), c->summary.data());
    std::fprintf(out, "\n'velmarix help <command>' describes a command; 'velmarix --version' prints the version.\n"
                      "Every --option VALUE may also be written --option=VALUE. Exit codes: 0 success, 1 failure,\n"
                      "2 usage error.\n");
    // The same text answers two cases: asked for, it goes to stdout and counts as success; after a
    // missing command it goes to stderr and is a usage error.
    return out == stdout ? 0 : 2;
}

// Exact, case-sensitive match over the command list; null when there is none, which main turns
// into exit code 2.
const Command *find(const char *name) {
    for (const Command *c : commands())
        if (c->name == name) return c;
    return nullptr;
}

int unknownCommand(const char *name) {
    std::fprintf(stderr, "velmarix: unknown command '%s'\nrun 'velmarix help' for the commands\n", name);
    return 2;
}

// The help of one command, built by CLI11 from its options: the usage line,
// the command's description, the options by group (each with its value's
// name, the text wrapped to 100 columns) and the command's notes.
class Help : public CLI::Formatter {
    // CLI11 appends the checks' descriptions (":INT in [0 - 12]") to the
    // value's name; the help says the range in words.
    static std::string valueName(std::string name) {
        // "N:INT in [0 - 12]" becomes "N". A colon followed by none of these words belongs to the
        // name, so the search moves on to the next colon and "HOST:PORT" stays whole.
        for (size_t at = name.find(':'); at != std::string::npos; at = name.find(':', at + 1))
            for (const char *check : {"INT", "UINT", "FLOAT", "(", "{", "NONNEGATIVE", "POSITIVE", "TEXT", "NUMBER"})
                if (name.compare(at + 1, std::strlen(check), check) == 0) return name.substr(0, at);
        return name;
    }

  public:
    std::string make_help(const CLI::App *app, std::string name, CLI::AppFormatMode mode) const override {
        std::string text = make_usage(app, name);
        if (!app->get_description().empty()) text += "\n" + app->get_description() + "\n";
        text += make_positionals(app);
        text += make_groups(app, mode);
        if (!app->get_footer().empty()) text += "\n" + app->get_footer() + "\n";
        return text;
    }
    std::string make_usage(const CLI::App *app, std::string) const override {
        std::string text = "usage: velmarix " + app->get_name() + " [options]";
        // Optional positionals stand in brackets and repeatable ones get dots: a required FILE
        // prints as "FILE", an optional repeatable one as "[FILE...]".
        for (const CLI::Option *o : app->get_options([](const CLI::Option *o) { return o->get_positional(); }))
            text += " " + std::string(o->get_required() ? "" : "[") + o->get_name() +
                    (o->get_expected_max() > 1 ? "..." : "") + (o->get_required() ? "" : "]");
        return text + "\n";
    }
    std::string make_option(const CLI::Option *o, bool positional) const override {
        constexpr size_t kColumn = 28, kWidth = 100;
        std::string left = "  " + (positional ? o->get_name() : o->get_name(false, true));
        if (!positional && o->get_type_size_max() > 0 && !o->get_type_name().empty())
            left += " " + valueName(o->get_type_name());
        std::string text = left;
        size_t column = left.size();
        // At least two blanks must separate the label from the description. A label of 26
        // characters still shares the line; one of 27 gets a line to itself, and column 0 records
        // that.
        if (column + 2 > kColumn) {
            text += "\n";
            column = 0;
        }
        // The description, word by word.
        std::string word;
        bool first = true;
        // Words are written out only when a blank follows, so the added blank flushes the last
        // one.
        const std::string description = o->get_description() + " ";
        for (char c : description) {
            if (c != ' ') {
                word += c;
                continue;
            }
            if (word.empty()) continue;
            // The 1 is the blank before the word, so a line may fill column 100 exactly. A word
            // too long for any line is not split.
            if (first || column + 1 + word.size() > kWidth) {
                text += (first && column != 0 ? std::string(kColumn - column, ' ') : "\n" + std::string(kColumn, ' '));
                // After a label on its own line the text already ends in a newline, and the line
                // above added another plus 28 blanks. This removes the second newline, 29
                // characters from the end, so that no empty line appears.
                if (first && column == 0) text.erase(text.size() - kColumn - 1, 1);
                column = kColumn;
            } else {
                text += ' ';
                ++column;
            }
            text += word;
            column += word.size();
            word.clear();
            first = false;
        }
        return text + "\n";
    }
};

} // namespace

// Parses and runs one command; argv[0] is the command's name.
int runCommand(const Command &command, std::vector<std::string> args) {
    CLI::App app(std::string(command.summary), "velmarix " + std::string(command.name));
    app.name(std::string(command.name));
    app.formatter(std::make_shared<Help>());
    app.get_formatter()->column_width(30);
    // Options copy these defaults when they are created, so this has to come before command.setup
    // adds them.
    app.option_defaults()->always_capture_default(false);
    app.set_help_flag("-h,--help", "show this help");
    command.setup(app);
    // CLI11's parse of a vector takes the arguments from the back, so {"a", "--b"} must be handed
    // over as {"--b", "a"}.
    std::reverse(args.begin(), args.end());
    try {
        app.parse(args);
    } catch (const CLI::CallForHelp &) {
        // CallForHelp derives from ParseError, so its handler has to stand first; otherwise a
        // request for help would end as a usage error.
        std::fputs(app.help().c_str(), stdout);
        return 0;
    } catch (const CLI::ParseError &e) {
        std::string message = e.what();
        if (auto *extras = dynamic_cast<const CLI::ExtrasError *>(&e)) {
            (void)extras;
            // "The following argument was not expected: --bogus"
            const size_t colon = message.rfind(": ");
            // Keeps what follows the last ": ", here "--bogus", and the leading dash then selects
            // "unknown option --bogus". A message without a colon is used whole.
            const std::string word = colon == std::string::npos ? message : message.substr(colon + 2);
            message = (word.rfind("-", 0) == 0 ? "unknown option " : "unexpected argument ") + word;
        }
        return usageError(std::string(command.name).c_str(), message);
    }
    // Outside the try block, so that an exception from the command itself is not reported as a
    // usage error.
    return command.run();
}

} // namespace velmarix_cli

int main(int argc, char **argv) {
    using namespace velmarix_cli;
    if (argc < 2) return usage(stderr);
    // Has to run before args is copied below, because it changes --k40-sim to --k40 inside argv.
    // It may also not return: it can start the program again or exit.
    prepareSimulatedK40(argc, argv);
    if (!std::strcmp(argv[1], "--version") || !std::strcmp(argv[1], "version")) {
        std::printf("velmarix %s\n", versionText().c_str());
        return 0;
    }
    std::vector<std::string> args(argv + 2, argv + argc);
    const char *name = argv[1];
    // "help export" is rewritten to "export --help", so both forms take the same path through
    // runCommand. Words after the command's name are dropped.
    if (!std::strcmp(name, "--help") || !std::strcmp(name, "-h") || !std::strcmp(name, "help")) {
        if (argc < 3) return usage(stdout);
        name = argv[2]; // help COMMAND: the command's own description
        args = {"--help"};
    }
    const Command *command = find(name);
    if (!command) return unknownCommand(name);
    return runCommand(*command, std::move(args));
}

// orvclient: the command-line client of ORVserver.
#include <signal.h>

#include <cstdio>
#include <exception>

#include "Arguments.h"
#include "Commands.h"
#include "Failure.h"
#include "base/Exception.h"

// Turns the command line into one action and its outcome into the exit status; help wins over
// version, and both over running a command. Exceptions from parsing the arguments or from the
// command end here as a message on stderr: a Failure brings its own status, the other two kinds
// give kRefused.
int main(int argc, char** argv) {
    // A server that goes away fails the write instead of ending the program.
    signal(SIGPIPE, SIG_IGN);
    try {
        Arguments arguments(argc, argv);
        if (arguments.flag("help")) {
            std::optional<std::string> help = commandHelp(arguments.command());
            // Without a command, a missing help text is no error: the general usage is printed
            // instead.
            if (!help && !arguments.command().empty())
                throw Failure(
                    "unknown command \"" + arguments.command() + "\" (see orvclient --help)",
                    kUsage);
            std::fputs(help.value_or(usageText()).c_str(), stdout);
            return kSuccess;
        }
        if (arguments.flag("version")) return showVersion(arguments);
        // Unlike requested help, this usage text goes to stderr with a failing status, so a
        // script's captured output stays empty.
        if (arguments.command().empty()) {
            std::fputs(usageText().c_str(), stderr);
            return kUsage;
        }
        return runCommand(arguments);
    } catch (const Failure& failure) {
        // Buffered output goes out first, so it precedes the message where both streams share a
        // terminal or file.
        std::fflush(stdout);
        std::fprintf(stderr, "orvclient: %s\n", failure.what());
        return failure.status;
    } catch (const Exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "orvclient: %s\n", e.message.cString());
        return kRefused;
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "orvclient: %s\n", e.what());
        return kRefused;
    }
}

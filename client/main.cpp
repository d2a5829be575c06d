// orvclient: the command-line client of ORVserver.
#include <signal.h>

#include <cstdio>
#include <exception>

#include "Arguments.h"
#include "Commands.h"
#include "Failure.h"
#include "base/Exception.h"

int main(int argc, char** argv) {
    // A server that goes away fails the write instead of ending the program.
    signal(SIGPIPE, SIG_IGN);
    try {
        Arguments arguments(argc, argv);
        if (arguments.flag("help")) {
            std::fputs(usageText(), stdout);
            return kSuccess;
        }
        if (arguments.flag("version")) {
            std::printf("orvclient 1.0 (protocol %d)\n", 6);
            return kSuccess;
        }
        if (arguments.command().empty()) {
            std::fputs(usageText(), stderr);
            return kUsage;
        }
        return runCommand(arguments);
    } catch (const Failure& failure) {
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

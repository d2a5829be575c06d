/*
 * Passes the command line to orvMain and returns its exit code.
 */
#include "daemon/Daemon.h"

int main(int argc, char** argv) {
    return orvMain(argc, argv);
}

/*
 * Hands the command line to runStdioBridge and exits with its status.
 */
#include "cli/bridge/StdioBridge.h"

int main(int argc, char** argv)
{
    return quorvel::cli::runStdioBridge(argc, argv);
}

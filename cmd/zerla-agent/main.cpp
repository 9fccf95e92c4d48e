/*
 * Passes the arguments to the command line and returns its exit status.
 */
#include "internal/cli/cli.h"

int main(int argc, char** argv) { return zerla::cli::Main(argc, argv); }

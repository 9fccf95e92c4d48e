/*
 * Builds the command line, parses the arguments and turns the outcome into an exit status.
 */
#include "internal/cli/cli.h"

#include <cstdio>

#include <CLI/CLI.hpp>

namespace zerla::cli {

int Main(int argc, char** argv) {
  CLI::App app("ZerlaAgent", kRootName);
  app.require_subcommand(0, 1);

  CLI::App* version = app.add_subcommand("version", "Print the version of this command");
  version->alias("v");
  version->callback([] { std::printf("%s %s\n", kRootName, kVersionText); });

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // A help request also arrives as a ParseError; exit prints the text and returns 0 for it.
    return app.exit(e);
  }
  if (app.get_subcommands().empty()) {
    std::fputs(app.help().c_str(), stdout);
  }
  return 0;
}

}  // namespace zerla::cli

#pragma once

namespace zerla::cli {

inline constexpr const char* kRootName = "zerla-agent";
inline constexpr const char* kVersionText = "ZerlaAgent v1.1.2";

// Parses the command line and runs the chosen sub-command; returns the process exit status.
int Main(int argc, char** argv);

}  // namespace zerla::cli

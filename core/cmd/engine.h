#pragma once

namespace veltrane::cmd {

// The whole life of the engine process from its command line; returns the
// exit status.
int Main(int argc, char** argv);

}  // namespace veltrane::cmd

#pragma once

namespace murmelo::app {

/// `murmelo --help`: every mode and command, and the environment they read.
extern const char* const programUsage;

} // namespace murmelo::app

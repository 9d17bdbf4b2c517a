#pragma once
// voxrelay://request: handed to the running Murmelo, or, with none running, asked by this one once it runs.

#include "app/instance_channel.h"

#include <QStringList>

namespace murmelo::app {

/// `murmelo voxrelay://request --help`.
extern const char* const openURLUsage;

/// Prints the running instance's answer to a handed-over line; exits when it has answered (0) or failed (1).
[[noreturn]] void finishHandOver(const HandOver& handed);

/// Checks `murmelo voxrelay://request` (exits with 2 on anything else) and hands the URL to the running Murmelo,
/// exiting with its answer. Returns only when none runs: this process is then to become it.
void handURLToRunningInstance(const QStringList& arguments);

} // namespace murmelo::app

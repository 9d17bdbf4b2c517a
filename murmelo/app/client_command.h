#pragma once

#include "app/command_backends.h"

#include <QStringList>

namespace murmelo::app {

/// `murmelo notes …`, `murmelo token`, `murmelo dictate`: through the running receiver's local API. The
/// arguments are checked before any file is opened. Returns the exit status; exits itself on a mistake.
int runClientCommand(int argc, char** argv, const QStringList& arguments, const CommandBackends& backends);

} // namespace murmelo::app

#pragma once

#include "app/command_backends.h"

#include <QString>
#include <QStringList>

namespace murmelo::app {

/// `murmelo pairing export FILE | qr | reset`. `builtInCloudURL` is the relay written into a new pairing unless
/// MURMELO_CLOUD_URL names another. Returns the exit status; exits itself on a mistake.
int runPairingCommand(int argc, char** argv, const QStringList& arguments, const QString& builtInCloudURL,
                      const CommandBackends& backends);

} // namespace murmelo::app

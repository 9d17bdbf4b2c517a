#pragma once

#include "app/command_backends.h"

#include <QString>
#include <QStringList>

namespace murmelo::app {

/// `murmelo pairing export FILE | qr | reset`. The relay written into the pairing is MURMELO_CLOUD_URL, else the
/// stored address, else `builtInCloudURL` unless it is a placeholder, else the placeholder; while a receiver runs,
/// export and qr write the pairing it uses. Returns the exit status; exits itself on a mistake.
int runPairingCommand(int argc, char** argv, const QStringList& arguments, const QString& builtInCloudURL,
                      const CommandBackends& backends);

} // namespace murmelo::app

#pragma once
// Which relay this desktop uses, and what its connection trusts.

#include "engine/cloud_socket.h"

#include <QString>

namespace murmelo::app {

/// The relay's base URL: MURMELO_CLOUD_URL, else `builtIn`. Exits (2) when it is not https with a host, since
/// every device's pairing would carry it.
QString cloudURLOrExit(const QString& builtIn);

/// The relay connection's settings from the environment (MURMELO_CA_FILE); exits (2) on a CA file that holds no
/// certificate. Needs the application object: Qt hangs its TLS backend on it.
CloudSocketConfig cloudSocketConfigOrExit();

} // namespace murmelo::app

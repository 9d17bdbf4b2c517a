#pragma once
// Which relay this desktop uses, and what its connection trusts.

#include "engine/cloud_socket.h"
#include "engine/relay_address.h"

#include <QString>

namespace murmelo::app {

/// Where the relay may come from besides the settings: MURMELO_CLOUD_URL for this run, and the one `builtIn` by
/// the packager. Exits (2) when MURMELO_CLOUD_URL breaks a rule of the pairing's, since every device's pairing would
/// carry it.
RelaySources relaySourcesOrExit(const QString& builtIn);

/// The relay connection's settings from the environment (MURMELO_CA_FILE); exits (2) on a CA file that holds no
/// certificate. Needs the application object: Qt hangs its TLS backend on it.
CloudSocketConfig cloudSocketConfigOrExit();

} // namespace murmelo::app

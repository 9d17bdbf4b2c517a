#pragma once

// How a failed libcurl transfer maps onto the errors the router tells apart. Kept apart from the transfer so
// that every mapping can be checked without a network that fails on cue.

#include "ferry/errors.h"

#include <curl/curl.h>

namespace ferry {

/// What is known about a failed transfer beyond libcurl's code.
struct TransferFacts {
    long osError = 0;             ///< CURLINFO_OS_ERRNO
    long connects = 0;            ///< CURLINFO_NUM_CONNECTS
    long headerBytes = 0;         ///< CURLINFO_HEADER_SIZE
    bool networkAvailable = true; ///< an interface other than loopback is up
    bool bodyTooLarge = false;    ///< the reply body passed the limit
};

URLError classifyFailure(CURLcode code, const TransferFacts& facts);

/// True when an interface other than loopback is up and has an address: without one, names cannot resolve
/// and hosts cannot be reached because the machine is offline, which users are told differently.
bool networkInterfaceAvailable();

} // namespace ferry

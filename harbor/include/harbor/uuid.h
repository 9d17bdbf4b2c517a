#pragma once

#include <string>
#include <string_view>

namespace harbor {

/// True for the 36-character 8-4-4-4-12 hexadecimal form, in either case.
bool isUUID(std::string_view text);

/// A random (version 4) UUID in upper-case text form, as stored files keep them.
std::string randomUUID();

} // namespace harbor

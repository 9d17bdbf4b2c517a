#pragma once

#include "harbor/bytes.h"

#include <cstdint>
#include <numeric>

namespace ferry::testing_keys {

/// A pairing key whose bytes count 0, 1, 2, …, 31: the same in every test, so that sealed bytes can be compared.
inline harbor::Bytes sequentialKey() {
    harbor::Bytes key(32);
    std::iota(key.begin(), key.end(), std::uint8_t{0});
    return key;
}

} // namespace ferry::testing_keys

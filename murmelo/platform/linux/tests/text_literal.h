#pragma once

#include <QString>

namespace murmelo::linux_platform::test_text {

/// A UTF-8 literal as text: the strict Qt build converts no bytes without being told their encoding.
inline QString q(const char* text) {
    return QString::fromUtf8(text);
}

} // namespace murmelo::linux_platform::test_text

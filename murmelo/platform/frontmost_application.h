#pragma once

#include <QString>
#include <QtGlobal>
#include <optional>

namespace murmelo {

/// The application whose window is in front, as far as the desktop tells. Every part may be missing.
struct RunningApplication {
    /// The process behind the window, when it runs on this machine and says which it is.
    std::optional<qint64> processIdentifier;
    /// A name to show people ("Firefox").
    std::optional<QString> localizedName;
    /// A stable name for programs ("firefox"); on Linux the window's class instance name.
    std::optional<QString> bundleIdentifier;

    bool operator==(const RunningApplication&) const = default;
};

class FrontmostApplication {
public:
    virtual ~FrontmostApplication() = default;

    /// The application in front, or nothing when no window is active or the desktop does not say which is.
    virtual std::optional<RunningApplication> frontmostApplication() = 0;
};

} // namespace murmelo

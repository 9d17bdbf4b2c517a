#pragma once

#include "platform/frontmost_application.h"

namespace murmelo::linux_platform {

/// Wayland tells no client which other window has the focus, so there is no name to report. What a client does
/// know is whether one of its own windows has the keyboard: then this process is in front, and the paste must not
/// go to it. Otherwise some other application is in front, unnamed; refusing to paste there would refuse every
/// paste on Wayland. (A desktop with nothing focused at all swallows the keys harmlessly.)
class WaylandFrontmostApplication : public FrontmostApplication {
public:
    std::optional<RunningApplication> frontmostApplication() override;
};

} // namespace murmelo::linux_platform

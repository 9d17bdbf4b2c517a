/*
 * An Updater that keeps the automatic-check setting in a plain field and counts checkForUpdates
 * calls instead of running any check.
 */
#pragma once

#include "platform/updater.h"

namespace murmelo::fake {

class FakeUpdater : public Updater {
public:
    bool automatic = true;
    int checks = 0;

    bool automaticallyChecksForUpdates() const override { return automatic; }
    void setAutomaticallyChecksForUpdates(bool enabled) override { automatic = enabled; }
    void checkForUpdates() override { ++checks; }
};

} // namespace murmelo::fake

#pragma once

namespace murmelo {

/// Software updates, as far as this desktop goes: whether to look for new releases by itself, and looking now.
/// The package manager does the updating.
class Updater {
public:
    virtual ~Updater() = default;

    virtual bool automaticallyChecksForUpdates() const = 0;
    /// Kept across launches.
    virtual void setAutomaticallyChecksForUpdates(bool enabled) = 0;
    /// Shows where new releases are (it opens the releases page); what it finds is the user's to act on.
    virtual void checkForUpdates() = 0;
};

} // namespace murmelo

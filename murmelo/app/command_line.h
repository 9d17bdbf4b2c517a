#pragma once
// What every command of the murmelo program shares: how outside data is shown in a line of ours, and how a command
// stops on a mistake.

#include <QString>

#include <filesystem>
#include <string>

namespace murmelo::app {

/// Outside data (file names, device names, what a file held) in a line of ours: escaped, so that it stays one line
/// and cannot forge others.
std::string shown(const QString& text);
std::string shown(const std::filesystem::path& path);

/// A mistake in the command line: says what is wrong and where help is, exits with 2.
[[noreturn]] void usageError(const QString& message);

/// A command that cannot go on: says why, exits with 1.
[[noreturn]] void fail(const QString& message);

} // namespace murmelo::app

#pragma once

#include <QMetaType>
#include <QString>

namespace murmelo {

/// The local listener's state as users see it.
struct LocalState {
    enum class Kind { failed, starting, listening, paused };

    Kind kind = Kind::starting;
    QString text; ///< why it failed; empty for the other kinds

    static LocalState failed(QString text) { return {Kind::failed, std::move(text)}; }
    static LocalState starting() { return {Kind::starting, {}}; }
    static LocalState listening() { return {Kind::listening, {}}; }
    static LocalState paused() { return {Kind::paused, {}}; }

    bool isFailed() const { return kind == Kind::failed; }
    bool operator==(const LocalState&) const = default;
};

} // namespace murmelo

Q_DECLARE_METATYPE(murmelo::LocalState)

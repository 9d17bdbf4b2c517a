#pragma once

// The Overview section as data: the status banner, the "Receiving" rows, the devices that delivered since launch,
// and the ask-the-device row with its footer. Follows the receiver: `changed` fires whenever anything shown here
// may read differently, also as the relative times of the devices age.

#include "engine/receiver.h"
#include "ui/models/status_texts.h"

#include <QList>
#include <QObject>
#include <QTimer>
#include <functional>

namespace murmelo::ui {

class OverviewModel : public QObject {
    Q_OBJECT

public:
    using ClockFunction = std::function<harbor::Clock::time_point()>;

    struct Device {
        QString name;
        QString value; ///< route " · " when, for example "Local Wi‑Fi · 2 minutes ago"
        bool operator==(const Device&) const = default;
    };

    explicit OverviewModel(Receiver& receiver, ClockFunction clock = harbor::Clock::now, QObject* parent = nullptr);

    QString headline() const;
    bool good() const;
    /// The last delivery, or what to do when there has been none.
    QString detail() const;

    /// Local Wi‑Fi, Cloud backup, When text arrives.
    QList<StatusRow> receivingRows() const;
    /// Under the rows, while pasting is on but this desktop offers no way to paste: why, from the paste backend.
    std::optional<QString> pasteUnavailableReason() const;

    /// Under "Cloud backup", from a change of the relay until the pairing code is next shown.
    std::optional<QString> relayNotice() const;

    QList<Device> devices() const;
    /// Shown instead of the devices while there are none.
    static QString noDevicesText();

    QString shortcutText() const;
    /// Under the ask-the-Watch row, while the desktop offers no way to take the shortcut: why, from its backend.
    std::optional<QString> shortcutUnavailableReason() const;
    QString requestStatus() const;
    void askWatchToDictate();

    /// The current pairing, for the pairing sheet.
    const std::optional<ferry::Pairing>& pairing() const { return receiver_.pairing(); }

Q_SIGNALS:
    void changed();

private:
    Receiver& receiver_;
    ClockFunction clock_;
    QTimer ageTimer_;
};

} // namespace murmelo::ui

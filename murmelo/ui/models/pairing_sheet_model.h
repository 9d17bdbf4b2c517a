#pragma once

// The pairing sheet as data: the receiver's current pairing as the QR payload (its JSON, exactly as exported),
// the code's modules, the texts, and the export with its status line. It never changes the pairing.

#include "engine/receiver.h"
#include "ui/models/qr_code.h"

#include <QObject>
#include <QString>
#include <filesystem>

namespace murmelo::ui {

class PairingSheetModel : public QObject {
    Q_OBJECT

public:
    /// Each module drawn as 6 × 6 pixels, then the code shown as a 260-point square in a 16-point white margin.
    static constexpr int pixelsPerModule = 6;
    static constexpr int codeSide = 260;
    static constexpr int margin = 16;
    static constexpr int sheetWidth = 400;

    explicit PairingSheetModel(Receiver& receiver, QObject* parent = nullptr);

    static QString title() { return QStringLiteral("Pair a phone or watch"); }
    static QString instructions();
    static QString warning();
    static QString exportTitle() { return QStringLiteral("Export as file\u2026"); }
    static QString doneTitle() { return QStringLiteral("Done"); }
    static QString proposedFileName() { return QStringLiteral("Murmelo Pairing.json"); }

    /// The pairing's JSON as UTF-8, what the code holds and the file gets; nothing without a pairing.
    std::optional<QByteArray> payload() const;
    /// Rebuilt from the current pairing on every call; nothing without a pairing or when it does not fit.
    std::optional<QRCode> code() const;

    /// The last export's result; empty when the sheet is shown.
    const QString& status() const { return status_; }
    /// A new presentation: no status line, and devices can now scan the current relay.
    void presented();
    /// Writes the payload to `file` (atomically, readable by the user only) and says how it went. Does nothing
    /// without a pairing.
    void exportTo(const std::filesystem::path& file);

Q_SIGNALS:
    void changed();

private:
    Receiver& receiver_;
    QString status_;
};

} // namespace murmelo::ui

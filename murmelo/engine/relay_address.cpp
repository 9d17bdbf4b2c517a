#include "engine/relay_address.h"

#include "ferry/pairing.h"
#include "ferry/url.h"

namespace murmelo {

namespace {

bool isPlaceholder(const QString& url) {
    auto parts = ferry::parseURL(url.toStdString());
    return parts && (parts->host.ends_with(".invalid") || parts->host.ends_with(".invalid."));
}

harbor::Result<void, QString> written(QSettings& settings) {
    settings.sync();
    if (settings.status() != QSettings::NoError)
        return harbor::fail(QStringLiteral("cannot write the settings file ") + settings.fileName());
    return {};
}

// A change that could not be written is taken back, so that nothing shows or later takes effect what the user was
// told failed.
void restore(QSettings& settings, const QVariant& before) {
    if (before.isValid())
        settings.setValue(QString::fromLatin1(cloudURLKey), before);
    else
        settings.remove(QString::fromLatin1(cloudURLKey));
}

} // namespace

std::optional<QString> relayAddressProblem(const QString& url) {
    // The pairing's own rule, told about what the user typed rather than about the pairing's field.
    if (auto problem = ferry::Pairing::cloudURLProblem(url.toStdString())) {
        QString rule = QString::fromStdString(*problem);
        const QString field = QStringLiteral("\"cloudURL\" ");
        if (rule.startsWith(field))
            rule = QStringLiteral("the relay address ") + rule.mid(field.size());
        return rule;
    }
    return std::nullopt;
}

std::optional<QString> storedRelayAddress(const QSettings& settings) {
    QVariant stored = settings.value(QString::fromLatin1(cloudURLKey));
    if (!stored.isValid())
        return std::nullopt;
    QString url = stored.toString();
    if (url.isEmpty())
        return std::nullopt;
    return url;
}

RelayAddress relayAddressInForce(const QSettings& settings, const RelaySources& sources) {
    if (sources.override)
        return {RelayAddress::Source::override, *sources.override};
    // A hand-edited file may hold anything; an address that a pairing could not carry is no relay.
    if (auto stored = storedRelayAddress(settings); stored && !relayAddressProblem(*stored))
        return {RelayAddress::Source::setting, *stored};
    if (sources.builtIn && !isPlaceholder(*sources.builtIn) && !relayAddressProblem(*sources.builtIn))
        return {RelayAddress::Source::builtIn, *sources.builtIn};
    return {};
}

harbor::Result<QString, QString> storeRelayAddress(QSettings& settings, const QString& url) {
    QString trimmed = url.trimmed();
    if (auto problem = relayAddressProblem(trimmed))
        return harbor::fail(*problem);
    QVariant before = settings.value(QString::fromLatin1(cloudURLKey));
    settings.setValue(QString::fromLatin1(cloudURLKey), trimmed);
    if (auto done = written(settings); !done) {
        restore(settings, before);
        return harbor::fail(done.error());
    }
    return trimmed;
}

harbor::Result<void, QString> clearRelayAddress(QSettings& settings) {
    QVariant before = settings.value(QString::fromLatin1(cloudURLKey));
    settings.remove(QString::fromLatin1(cloudURLKey));
    if (auto done = written(settings); !done) {
        restore(settings, before);
        return done;
    }
    return {};
}

} // namespace murmelo

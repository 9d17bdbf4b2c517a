// Which relay is in force, and which addresses may be stored: the pairing's rules, the order of the sources, and
// a stored address that another process reads back.

#include "engine/relay_address.h"

#include "ferry/pairing.h"
#include "testsupport/temp_dir.h"

#include <QFile>
#include <QSettings>
#include <gtest/gtest.h>

namespace murmelo {
namespace {

QByteArray fileText(const QSettings& settings) {
    QFile file(settings.fileName());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(RelayAddress, AddressesAreJudgedByThePairingsRules) {
    struct Case {
        const char* url;
        std::optional<const char*> problem;
    };
    const Case cases[] = {
        {"https://relay.example.com/", std::nullopt},
        {"https://relay.example.com", std::nullopt},
        {"https://127.0.0.1:8443/", std::nullopt},
        {"https://example.com/relay/", std::nullopt},
        {"  https://relay.example.com/  ", std::nullopt}, // white space around a pasted address is dropped
        {"http://relay.example.com/", "the relay address is not an https:// address"},
        {"HTTPS://relay.example.com/", "the relay address is not an https:// address"},
        {"wss://relay.example.com/", "the relay address is not an https:// address"},
        {"relay.example.com", "the relay address is not an https:// address"},
        {"", "the relay address is not an https:// address"},
        {"https:///v1/", "the relay address is not an https:// address"},
        {"https://anna@relay.example.com/", "the relay address holds a user name"},
        {"https://anna:secret@relay.example.com/", "the relay address holds a user name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        testsupport::TempDir dir;
        QSettings settings(QString::fromStdString((dir / "settings.ini").string()), QSettings::IniFormat);
        auto stored = storeRelayAddress(settings, QString::fromUtf8(c.url));
        if (c.problem) {
            ASSERT_FALSE(stored);
            EXPECT_EQ(stored.error(), QString::fromUtf8(*c.problem));
            EXPECT_FALSE(settings.contains(QString::fromLatin1(cloudURLKey))) << "nothing is written";
            continue;
        }
        ASSERT_TRUE(stored) << stored.error().toStdString();
        EXPECT_EQ(*stored, QString::fromUtf8(c.url).trimmed());
        // Whatever is stored makes a pairing that devices accept.
        ferry::Pairing pairing("Desk", "http://desk.local:8765", stored->toStdString(), ferry::Pairing::generateKey());
        EXPECT_TRUE(pairing.isValid()) << pairing.firstProblem().value_or("");
        EXPECT_EQ(storedRelayAddress(settings), *stored);
        EXPECT_TRUE(fileText(settings).contains(stored->toUtf8())) << "on disk at once, for a running receiver";
    }
}

TEST(RelayAddress, TheOverrideWinsThenTheSettingThenARealBuiltInOne) {
    const QString stored = QStringLiteral("https://stored.example.com/");
    const QString overriding = QStringLiteral("https://127.0.0.1:9443/");
    const QString packaged = QStringLiteral("https://relay.example.org/");
    using Source = RelayAddress::Source;
    struct Case {
        const char* name;
        std::optional<QString> setting;
        RelaySources sources;
        RelayAddress expected;
    };
    const Case cases[] = {
        {"nothing anywhere", std::nullopt, {}, {}},
        {"the setting", stored, {}, {Source::setting, stored}},
        {"the override over the setting", stored, {overriding, packaged}, {Source::override, overriding}},
        {"the setting over a built-in one", stored, {std::nullopt, packaged}, {Source::setting, stored}},
        {"a built-in one", std::nullopt, {std::nullopt, packaged}, {Source::builtIn, packaged}},
        {"the built-in placeholder is none",
         std::nullopt,
         {std::nullopt, QString::fromLatin1(placeholderCloudURL)},
         {}},
        {"a hand-edited setting that breaks the rules is none", QStringLiteral("http://relay.example.com/"), {}, {}},
        {"an empty setting is none", QString(), {std::nullopt, packaged}, {Source::builtIn, packaged}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        QSettings settings(QString::fromStdString((dir / "settings.ini").string()), QSettings::IniFormat);
        if (c.setting)
            settings.setValue(QString::fromLatin1(cloudURLKey), *c.setting);
        RelayAddress inForce = relayAddressInForce(settings, c.sources);
        EXPECT_EQ(inForce.source, c.expected.source);
        EXPECT_EQ(inForce.url, c.expected.url);
        // A pairing always carries an address devices accept, and without a relay one that never resolves.
        EXPECT_EQ(inForce.pairingURL(), inForce.isSet() ? c.expected.url : QString::fromLatin1(placeholderCloudURL));
        EXPECT_FALSE(relayAddressProblem(inForce.pairingURL()));
    }
}

TEST(RelayAddress, ClearingRemovesTheStoredAddress) {
    testsupport::TempDir dir;
    QSettings settings(QString::fromStdString((dir / "settings.ini").string()), QSettings::IniFormat);
    ASSERT_TRUE(storeRelayAddress(settings, QStringLiteral("https://relay.example.com/")));
    ASSERT_TRUE(clearRelayAddress(settings));
    EXPECT_FALSE(storedRelayAddress(settings));
    EXPECT_FALSE(relayAddressInForce(settings, {}).isSet());
    EXPECT_FALSE(fileText(settings).contains("relay.example.com"));
}

} // namespace
} // namespace murmelo

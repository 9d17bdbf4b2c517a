#include "app/relay_address.h"

#include "app/command_line.h"
#include "ferry/url.h"

#include <QSslCertificate>

namespace murmelo::app {

// The relay URL goes into the pairing every device holds; one that is not https with a host cannot be used.
QString cloudURLOrExit(const QString& builtIn) {
    QString url = qEnvironmentVariableIsSet("MURMELO_CLOUD_URL") ? qEnvironmentVariable("MURMELO_CLOUD_URL") : builtIn;
    auto parts = ferry::parseURL(url.toStdString());
    if (!parts || parts->scheme != "https" || parts->host.empty() || parts->hasUser)
        usageError(QStringLiteral("the relay URL \"") + url +
                   QStringLiteral("\" is not an https:// address with a host (set MURMELO_CLOUD_URL)"));
    return url;
}

// A self-hosted relay (or a test's) may be signed by a CA of its own, trusted in addition to the system's. A file
// that holds no certificate is a mistake worth stopping for: the connection would otherwise fail quietly, over and
// over.
CloudSocketConfig cloudSocketConfigOrExit() {
    CloudSocketConfig config;
    if (!qEnvironmentVariableIsEmpty("MURMELO_CA_FILE")) {
        QString file = qEnvironmentVariable("MURMELO_CA_FILE");
        config.extraCertificateAuthorities = QSslCertificate::fromPath(file, QSsl::Pem);
        if (config.extraCertificateAuthorities.isEmpty())
            usageError(QStringLiteral("MURMELO_CA_FILE names \"") + file +
                       QStringLiteral("\", which holds no readable PEM certificate"));
    }
    return config;
}

} // namespace murmelo::app

#include "app/relay_address.h"

#include "app/command_line.h"

#include <QSslCertificate>

namespace murmelo::app {

// An empty MURMELO_CLOUD_URL is how a shell unsets it for one command: the settings decide then.
RelaySources relaySourcesOrExit(const QString& builtIn) {
    RelaySources sources;
    sources.builtIn = builtIn;
    if (!qEnvironmentVariableIsEmpty("MURMELO_CLOUD_URL")) {
        QString url = qEnvironmentVariable("MURMELO_CLOUD_URL");
        if (auto problem = relayAddressProblem(url))
            usageError(QStringLiteral("MURMELO_CLOUD_URL \"") + url + QStringLiteral("\" cannot be used: ") + *problem);
        sources.override = url;
    }
    return sources;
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

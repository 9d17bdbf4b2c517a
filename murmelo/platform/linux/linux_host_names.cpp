#include "platform/linux/linux_host_names.h"

#include <QDBusMessage>
#include <QFile>
#include <unistd.h>

namespace murmelo::linux_platform {
namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

/// Reads assignments one logical line at a time; `at` always stands at the start of a line.
class AssignmentReader {
public:
    explicit AssignmentReader(QByteArrayView content) : text_(content) {}

    /// The next assignment, or false at the end. `valid` is false for a line that assigns nothing usable.
    bool next(QByteArray& key, QByteArray& value, bool& valid) {
        while (at_ < text_.size()) {
            skipBlanks();
            if (at_ >= text_.size())
                return false;
            char c = text_[at_];
            if (c == '\n') {
                ++at_;
                continue;
            }
            if (c == '#' || c == ';') {
                skipLine();
                continue;
            }
            qsizetype equals = at_;
            while (equals < text_.size() && text_[equals] != '=' && text_[equals] != '\n')
                ++equals;
            if (equals >= text_.size() || text_[equals] != '=') {
                at_ = equals;
                continue;
            }
            key = text_.sliced(at_, equals - at_).toByteArray().trimmed();
            at_ = equals + 1;
            skipBlanks();
            valid = readValue(value);
            return true;
        }
        return false;
    }

private:
    void skipBlanks() {
        while (at_ < text_.size() && isBlank(text_[at_]))
            ++at_;
    }

    void skipLine() {
        while (at_ < text_.size() && text_[at_] != '\n')
            ++at_;
    }

    bool readValue(QByteArray& value) {
        enum class Quote { none, single, double_ } quote = Quote::none;
        value.clear();
        QByteArray blanks; // unquoted blanks are kept only when more of the value follows
        while (at_ < text_.size()) {
            char c = text_[at_++];
            switch (quote) {
            case Quote::none:
                if (c == '\n')
                    return true;
                if (isBlank(c)) {
                    blanks.append(c);
                    continue;
                }
                value.append(blanks);
                blanks.clear();
                if (c == '\\') {
                    if (at_ < text_.size() && text_[at_] != '\n')
                        value.append(text_[at_]);
                    ++at_;
                } else if (c == '"') {
                    quote = Quote::double_;
                } else if (c == '\'') {
                    quote = Quote::single;
                } else {
                    value.append(c);
                }
                break;
            case Quote::double_:
                if (c == '"') {
                    quote = Quote::none;
                } else if (c == '\\' && at_ < text_.size()) {
                    char escaped = text_[at_++];
                    if (escaped == '\n')
                        continue;
                    if (escaped != '"' && escaped != '\\' && escaped != '`' && escaped != '$')
                        value.append('\\');
                    value.append(escaped);
                } else {
                    value.append(c);
                }
                break;
            case Quote::single:
                if (c == '\'')
                    quote = Quote::none;
                else
                    value.append(c);
                break;
            }
        }
        return quote == Quote::none;
    }

    QByteArrayView text_;
    qsizetype at_ = 0;
};

std::optional<QString> nonBlank(const QString& text) {
    QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

/// The single value of Avahi's answer to `method`, when it answers in time with that type.
std::optional<QVariant> askAvahi(const QDBusConnection& bus, const QString& method, const QString& signature) {
    if (!bus.isConnected())
        return std::nullopt;
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Avahi"), QStringLiteral("/"),
                                                       QStringLiteral("org.freedesktop.Avahi.Server"), method);
    // A responder that is not running announces nothing now; starting one is not ours to do, and its start-up
    // would eat the timeout.
    call.setAutoStartService(false);
    QDBusMessage reply = bus.call(call, QDBus::Block, static_cast<int>(LinuxHostNames::avahiTimeout.count()));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.signature() != signature)
        return std::nullopt;
    return reply.arguments().constFirst();
}

} // namespace

std::optional<QString> machineInfoValue(QByteArrayView content, QByteArrayView key) {
    AssignmentReader reader(content);
    std::optional<QString> found;
    QByteArray name, value;
    bool valid = false;
    while (reader.next(name, value, valid)) {
        if (name != key)
            continue;
        if (valid)
            found = QString::fromUtf8(value);
        else
            found.reset();
    }
    return found;
}

bool isLocalHostLabel(const QString& name) {
    if (name.isEmpty() || name.toUtf8().size() > 63)
        return false;
    for (QChar c : name) {
        if (!c.isLetterOrNumber() && c != u'-' && c != u'_')
            return false;
    }
    return true;
}

QByteArray LinuxHostNames::systemHostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    return QByteArray(name);
}

LinuxHostNames::LinuxHostNames(QString machineInfoFile, HostNameFunction hostName, QDBusConnection bus)
    : machineInfoFile_(std::move(machineInfoFile)), hostName_(std::move(hostName)), bus_(std::move(bus)) {}

std::optional<QString> LinuxHostNames::computerName() {
    QFile file(machineInfoFile_);
    // The file is optional and small; a missing or unreadable one means no pretty name was set.
    if (file.open(QIODevice::ReadOnly)) {
        if (auto pretty = machineInfoValue(file.read(64 * 1024), "PRETTY_HOSTNAME")) {
            if (auto name = nonBlank(*pretty))
                return name;
        }
    }
    return nonBlank(QString::fromUtf8(hostName_()));
}

std::optional<QString> LinuxHostNames::localHostName() {
    if (auto announced = avahiHostName())
        return announced;
    QByteArray name = hostName_();
    qsizetype dot = name.indexOf('.');
    return nonBlank(QString::fromUtf8(dot < 0 ? name : name.left(dot)));
}

bool LinuxHostNames::localNameAnnounced() {
    // Without a usable name from Avahi, localHostName() falls back to one Avahi does not announce.
    if (!avahiHostName())
        return false;
    // Registering counts: Avahi probes the name for a moment after it starts or renames, then announces it (or,
    // should another computer hold it, picks another name that a later call sees). Collision: the name is another
    // computer's until Avahi picks a replacement. Failure and invalid: Avahi announces nothing.
    std::optional<qint32> state = avahiState();
    constexpr qint32 registering = 1, running = 2;
    return state == registering || state == running;
}

std::optional<QString> LinuxHostNames::avahiHostName() {
    auto name = askAvahi(bus_, QStringLiteral("GetHostName"), QStringLiteral("s"));
    if (!name || !isLocalHostLabel(name->toString()))
        return std::nullopt;
    return name->toString();
}

std::optional<qint32> LinuxHostNames::avahiState() {
    auto state = askAvahi(bus_, QStringLiteral("GetState"), QStringLiteral("i"));
    if (!state)
        return std::nullopt;
    return state->toInt();
}

} // namespace murmelo::linux_platform

#include "engine/local_api.h"

#include "engine/local_api_head.h"

#include <QDateTime>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QRandomGenerator>
#include <QSet>
#include <QStringMatcher>
#include <QTcpServer>
#include <QTimer>
#include <algorithm>
#include <array>
#include <utility>

namespace murmelo {

namespace {

QByteArray json(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

LocalAPI::Reply error(int status, const char* text) {
    return {status, json(QJsonObject{{QStringLiteral("error"), QString::fromLatin1(text)}})};
}

LocalAPI::Reply notFound() {
    return error(404, "Not found");
}

QString isoDate(harbor::Clock::time_point time) {
    auto milliseconds = static_cast<qint64>(harbor::millisecondsSince1970(time));
    // Qt's ISO form leaves out milliseconds, and so whole seconds are what callers get.
    return QDateTime::fromMSecsSinceEpoch(milliseconds, Qt::UTC).toString(Qt::ISODate);
}

QJsonObject noteJSON(const Note& note) {
    return QJsonObject{
        {QStringLiteral("id"), uuidText(note.id())},     {QStringLiteral("text"), note.currentText()},
        {QStringLiteral("originalText"), note.text()},   {QStringLiteral("createdAt"), isoDate(note.createdAt())},
        {QStringLiteral("source"), note.sourceDevice()}, {QStringLiteral("status"), label(note.delivery())},
        {QStringLiteral("pinned"), note.isPinned()},
    };
}

/// Turkish and Azerbaijani pair dotted and dotless i differently from every other language; there the search
/// folds with the locale's own rules, elsewhere with Unicode's, which the notes keep folded already.
bool hasOwnCaseRules(const QLocale& locale) {
    return locale.language() == QLocale::Turkish || locale.language() == QLocale::Azerbaijani;
}

std::optional<std::string> queryValue(const local_api::Target& target, const char* name) {
    auto found = target.query.find(name);
    if (found == target.query.end())
        return std::nullopt;
    return found->second;
}

} // namespace

QString localAPIToken(QSettings& settings) {
    const QString key = QString::fromLatin1(localAPITokenKey);
    QString token = settings.value(key).toString();
    if (!token.isEmpty())
        return token;
    settings.sync();
    token = settings.value(key).toString();
    if (!token.isEmpty())
        return token;
    std::array<quint32, 8> random{};
    QRandomGenerator::system()->fillRange(random.data(), random.size());
    QByteArray bytes(reinterpret_cast<const char*>(random.data()), static_cast<qsizetype>(sizeof(random)));
    token = QString::fromLatin1(bytes.toHex());
    settings.setValue(key, token);
    settings.sync();
    return token;
}

LocalAPI::LocalAPI(ActivityLog& log, QSettings& settings, NotesContext& notes, Config config, QObject* parent)
    : QObject(parent), log_(log), settings_(settings), notes_(notes), config_(config),
      connections_(RequestConnections::Limits{config.maxConnections, 0, config.deadline, config.readSize},
                   [this](const QUuid& id, const QByteArray& received) { read(id, received); }) {
    connect(&connections_, &RequestConnections::countChanged, this, &LocalAPI::connectionsChanged);
}

LocalAPI::~LocalAPI() = default;

bool LocalAPI::isRunning() const {
    return server_ && server_->isListening();
}

quint16 LocalAPI::port() const {
    return isRunning() ? server_->serverPort() : 0;
}

QByteArray LocalAPI::responseMessage(int status, const QByteArray& body) {
    // Callers read the status number; the reason text is "OK" whatever it says.
    QByteArray message = "HTTP/1.1 " + QByteArray::number(status) +
                         " OK\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) +
                         "\r\nConnection: close\r\n\r\n";
    message += body;
    return message;
}

void LocalAPI::start() {
    if (server_)
        return;
    auto* server = new QTcpServer(this);
    // The loopback address only: nothing on the network may reach the notes. Qt sets SO_REUSEADDR itself, so a
    // restart right after a quit binds.
    if (!server->listen(QHostAddress(QHostAddress::LocalHost), config_.port)) {
        QString detail = server->serverError() == QAbstractSocket::AddressInUseError
                             ? QStringLiteral("Port ") + QString::number(config_.port) + QStringLiteral(" is in use")
                             : QStringLiteral("Port ") + QString::number(config_.port) + QStringLiteral(": ") +
                                   server->errorString();
        delete server;
        log_.add(ActivityEvent::Level::warning, QStringLiteral("Raycast connection unavailable"), detail);
        return;
    }
    server_ = server;
    connections_.serve(server_);
}

void LocalAPI::read(const QUuid& id, const QByteArray& received) {
    auto respond = [&](const Reply& reply) { connections_.respond(id, responseMessage(reply.status, reply.body)); };
    if (static_cast<std::size_t>(received.size()) >= local_api::maxHeadBytes) {
        respond(error(413, "Too large"));
        return;
    }
    std::string_view bytes(received.constData(), static_cast<std::size_t>(received.size()));
    // Whatever follows the head is ignored: no endpoint takes a body.
    if (auto end = local_api::headEnd(bytes))
        respond(answer(bytes.substr(0, *end)));
}

LocalAPI::Reply LocalAPI::answer(std::string_view head) {
    local_api::RequestHead parsed = local_api::parseHead(head);
    if (!parsed.hasRequestLine)
        return error(401, "Unauthorized");
    // Made here on first need, so that a token exists once anyone has tried to use one.
    QByteArray expected = token().toLatin1();
    if (!local_api::authorizes(parsed.authorization,
                               std::string_view(expected.constData(), static_cast<std::size_t>(expected.size()))))
        return error(401, "Unauthorized");
    return route(parsed.method, parsed.target);
}

LocalAPI::Reply LocalAPI::route(const std::string& method, const std::string& target) {
    local_api::Target parsed = local_api::parseTarget(target);
    const std::string& path = parsed.path;
    if (method == "GET" && path == "/v1/notes") {
        int limit = local_api::listLimit(queryValue(parsed, "limit"), defaultListSize, largestListSize);
        auto q = queryValue(parsed, "q");
        QString search = q ? QString::fromUtf8(q->data(), static_cast<qsizetype>(q->size())) : QString();
        QJsonArray notes;
        for (const NotePtr& note : list(search, limit))
            notes.append(noteJSON(*note));
        return {200, json(QJsonObject{{QStringLiteral("notes"), notes}})};
    }
    if (method == "GET" && path == "/v1/notes/latest") {
        auto latest = list(QString(), 1);
        QJsonValue note = latest.empty() ? QJsonValue(QJsonValue::Null) : QJsonValue(noteJSON(*latest.front()));
        return {200, json(QJsonObject{{QStringLiteral("note"), note}})};
    }
    if (method == "POST" && path == "/v1/dictate") {
        if (!dictate_)
            return error(503, "Unavailable");
        return {200, json(QJsonObject{{QStringLiteral("status"), dictate_()}})};
    }
    constexpr std::string_view notesPrefix = "/v1/notes/";
    constexpr std::string_view deleteSuffix = "/delete";
    if (method == "POST" && path.size() >= notesPrefix.size() + deleteSuffix.size() && path.starts_with(notesPrefix) &&
        path.ends_with(deleteSuffix)) {
        std::string_view middle =
            std::string_view(path).substr(notesPrefix.size(), path.size() - notesPrefix.size() - deleteSuffix.size());
        if (!local_api::isUUIDText(middle))
            return notFound();
        QUuid id = QUuid::fromString(QLatin1String(middle.data(), static_cast<qsizetype>(middle.size())));
        const Reply deleted{200, json(QJsonObject{{QStringLiteral("deleted"), true}})};
        // A client that retries a delete whose answer it lost gets the same answer; the note keeps the time it was
        // deleted at, and nothing is merged or saved. Looked at without findNote, which would merge copies.
        if (NotePtr current = notes_.currentCopy(id); current && current->deletedAt())
            return deleted;
        NotePtr note = notes_.findNote(id);
        if (!note)
            return notFound();
        auto now = notes_.now();
        note->setDeletedAt(now);
        note->setUpdatedAt(now);
        (void)notes_.save(); // a failed save keeps the change for the next one
        return deleted;
    }
    return notFound();
}

const std::vector<NotePtr>& LocalAPI::listable() {
    // Sorting a hundred thousand notes is the costly part; it is redone only when the order or membership of the
    // list can have changed, not for every request.
    if (listable_ && listedGeneration_ == notes_.listingGeneration())
        return *listable_;
    const std::vector<NotePtr>& copies = notes_.noteCopies();
    std::vector<std::pair<harbor::Clock::time_point, std::size_t>> order;
    order.reserve(copies.size());
    for (std::size_t i = 0; i < copies.size(); ++i)
        if (!copies[i]->deletedAt())
            order.emplace_back(copies[i]->createdAt(), i);
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    // Copies of one note from a sync: the newest is listed.
    QSet<QUuid> seen;
    seen.reserve(static_cast<qsizetype>(order.size()));
    std::vector<NotePtr> notes;
    notes.reserve(order.size());
    for (const auto& entry : order) {
        const NotePtr& note = copies[entry.second];
        if (seen.contains(note->id()))
            continue;
        seen.insert(note->id());
        notes.push_back(note);
    }
    listable_ = std::move(notes);
    listedGeneration_ = notes_.listingGeneration();
    return *listable_;
}

std::vector<NotePtr> LocalAPI::list(const QString& search, int limit) {
    std::vector<NotePtr> result;
    if (limit <= 0)
        return result;
    const std::vector<NotePtr>& notes = listable();
    QLocale locale;
    bool ownRules = hasOwnCaseRules(locale);
    QString folded = ownRules ? locale.toLower(search) : search.toCaseFolded();
    // Its skip table is made once for the whole walk, not once a note.
    QStringMatcher matcher(folded);
    for (const NotePtr& note : notes) {
        if (!search.isEmpty()) {
            bool matches = ownRules ? locale.toLower(note->currentText()).contains(folded)
                                    : matcher.indexIn(QStringView(note->foldedCurrentText())) >= 0;
            if (!matches)
                continue;
        }
        result.push_back(note);
        if (static_cast<int>(result.size()) >= limit)
            break;
    }
    return result;
}

} // namespace murmelo

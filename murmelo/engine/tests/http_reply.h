#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace murmelo::test_http {

struct Reply {
    int status = 0;
    QByteArray head;
    QByteArray body;
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

/// Splits a whole response; status 0 when nothing (or no complete head) was received.
inline Reply parseReply(const QByteArray& data) {
    Reply reply;
    qsizetype end = data.indexOf("\r\n\r\n");
    if (end < 0)
        return reply;
    reply.head = data.left(end + 4);
    reply.body = data.mid(end + 4);
    reply.status = data.mid(9, 3).toInt();
    return reply;
}

} // namespace murmelo::test_http

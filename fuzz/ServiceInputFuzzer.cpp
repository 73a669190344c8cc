// What the web service reads from outside before any check: a log report's multipart body (the
// first line is the Content-Type header), a bearer token and a relayed datagram. None may crash; a
// token from random bytes never verifies, nor does a handshake for a key nobody holds.
#include <QByteArray>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "MultipartForm.h"
#include "WebToken.h"
#include "WireGuardHandshake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const qsizetype lineEnd = input.indexOf('\n');
    const QByteArray contentType = lineEnd < 0 ? input : input.left(lineEnd);
    const QByteArray body = lineEnd < 0 ? QByteArray() : input.mid(lineEnd + 1);
    if (const auto form = DevService::MultipartForm::parse(contentType, body)) {
        if (const auto* file = form->part(QStringLiteral("file"))) {
            if (file->data.size() > body.size()) std::abort();
        }
    }
    const DevService::WebToken token(QByteArray(32, 'k'));
    if (token.verify(input)) std::abort();
    if (DevService::isHandshakeFor(input, QByteArray(32, '\0'))) std::abort();
    return 0;
}

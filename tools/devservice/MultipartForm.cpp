/*
 * Splits a multipart/form-data body into named parts without copying their data. The boundary is
 * taken from the content type, then the body is walked from delimiter to delimiter, with each
 * part's headers copied for reading and its data kept as a view. Anything that breaks the format
 * or the limits rejects the whole form, so a caller never sees half of one. The views stay valid
 * only as long as the body does.
 */
#include "MultipartForm.h"

#include <QList>

namespace DevService {
namespace {

// A 33rd part rejects the form.
constexpr int kMaxParts = 32;
constexpr qsizetype kMaxPartHeadBytes = 8192;  // a part's headers are copied to be read

QByteArray boundaryOf(const QByteArray& contentType) {
    if (!contentType.trimmed().toLower().startsWith("multipart/form-data")) return {};
    for (const QByteArray& parameter : contentType.split(';')) {
        const QByteArray trimmed = parameter.trimmed();
        if (trimmed.toLower().startsWith("boundary=")) {
            // The name is compared in lower case, but the value is cut from the original text
            // because boundaries are case-sensitive.
            QByteArray value = trimmed.mid(9);
            if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
                value = value.mid(1, value.size() - 2);
            // 70 characters is the longest boundary the MIME standard allows; a longer one comes
            // back empty, which parse treats as none.
            return value.size() <= 70 ? value : QByteArray();
        }
    }
    return {};
}

// The value of name="..." or filename="..." in a Content-Disposition header.
QString dispositionValue(const QByteArray& header, const QByteArray& key) {
    for (const QByteArray& item : header.split(';')) {
        const QByteArray trimmed = item.trimmed();
        // Matching from the start of the item keeps "name" from finding the value of "filename=".
        if (trimmed.startsWith(key + "=")) {
            QByteArray value = trimmed.mid(key.size() + 1);
            if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
                value = value.mid(1, value.size() - 2);
            return QString::fromUtf8(value);
        }
    }
    return {};
}

}  // namespace

std::optional<MultipartForm> MultipartForm::parse(const QByteArray& contentType, QByteArrayView body) {
    const QByteArray boundary = boundaryOf(contentType);
    if (boundary.isEmpty()) return std::nullopt;
    const QByteArray delimiter = "--" + boundary;
    // The line break before a delimiter belongs to the delimiter, so it is searched for together
    // with it and stays out of the part's data.
    const QByteArray nextDelimiter = "\r\n" + delimiter;
    // The two bytes at a position, or fewer at the end of the body.
    const auto twoAt = [&body](qsizetype position) {
        return position + 2 <= body.size() ? body.sliced(position, 2) : QByteArrayView();
    };

    MultipartForm form;
    // Text before the first delimiter is skipped.
    qsizetype position = body.indexOf(delimiter);
    if (position < 0) return std::nullopt;
    while (true) {
        position += delimiter.size();
        if (twoAt(position) == "--") return form;  // closing delimiter
        if (twoAt(position) != "\r\n") return std::nullopt;
        position += 2;
        const qsizetype headersEnd = body.indexOf("\r\n\r\n", position);
        if (headersEnd < 0 || headersEnd - position > kMaxPartHeadBytes) return std::nullopt;
        // With boundary "b", the body "--b\r\nX: y\r\n\r\nhi\r\n--b--" has its headers at 5,
        // headersEnd 9 and next 15. The data is then 15 - 9 - 4 = 2 bytes from 13, "hi", and
        // position moves to 17, the next "--b".
        const qsizetype next = body.indexOf(nextDelimiter, headersEnd + 4);
        // A part with no delimiter after it means a body cut short.
        if (next < 0) return std::nullopt;

        FormPart part;
        for (const QByteArray& line : body.sliced(position, headersEnd - position).toByteArray().split('\n')) {
            const QByteArray header = line.trimmed();
            const qsizetype colon = header.indexOf(':');
            // Lines without a colon, or with nothing before it, are ignored and do not fail the
            // form.
            if (colon <= 0) continue;
            const QByteArray name = header.left(colon).trimmed().toLower();
            const QByteArray value = header.mid(colon + 1).trimmed();
            if (name == "content-disposition") {
                part.name = dispositionValue(value, "name");
                part.fileName = dispositionValue(value, "filename");
            } else if (name == "content-type") {
                part.contentType = value;
            }
        }
        part.data = body.sliced(headersEnd + 4, next - headersEnd - 4);
        form.parts_.push_back(std::move(part));
        if (form.parts_.size() > kMaxParts) return std::nullopt;
        // Steps over the line break only, so the loop's start can skip the delimiter the same way
        // for every part.
        position = next + 2;
    }
}

// The first of several parts with the same name wins. The pointer leads into the form and must not
// outlive it.
const FormPart* MultipartForm::part(const QString& name) const {
    for (const FormPart& part : parts_) {
        if (part.name == name) return &part;
    }
    return nullptr;
}

}  // namespace DevService

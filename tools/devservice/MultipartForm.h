#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <optional>
#include <vector>

namespace DevService {

// A multipart/form-data body (RFC 7578) split into its parts. A part's data is a view into the body,
// which must outlive the form: a report's body is a mapped file, never copied.
struct FormPart {
    QString name;
    QString fileName;
    QByteArray contentType;
    QByteArrayView data;
};

class MultipartForm {
public:
    // Nothing when the content type has no boundary or the body does not follow it.
    static std::optional<MultipartForm> parse(const QByteArray& contentType, QByteArrayView body);

    const FormPart* part(const QString& name) const;

private:
    std::vector<FormPart> parts_;
};

}  // namespace DevService

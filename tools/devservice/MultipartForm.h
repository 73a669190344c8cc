#pragma once

#include <QByteArray>
#include <QString>
#include <optional>
#include <vector>

namespace DevService {

// A multipart/form-data body (RFC 7578) split into its parts.
struct FormPart {
    QString name;
    QString fileName;
    QByteArray contentType;
    QByteArray data;
};

class MultipartForm {
public:
    // Nothing when the content type has no boundary or the body does not follow it.
    static std::optional<MultipartForm> parse(const QByteArray& contentType, const QByteArray& body);

    const FormPart* part(const QString& name) const;

private:
    std::vector<FormPart> parts_;
};

}  // namespace DevService

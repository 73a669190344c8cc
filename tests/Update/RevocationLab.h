#pragma once

// Leaves and revocation lists of the lab's maker root made at test time, in a temporary folder: a fresh leaf with
// the maker's key usage, and lists (CRLs) of a chosen number that revoke chosen leaves, issued by the maker's
// root, the foreign root, or an impostor root that bears the maker root's name.

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "UpdatePackageLab.h"

class RevocationLab {
public:
    enum class Issuer { MakerRoot, ForeignRoot, Impostor };

    // Empty when the lab is ready, else what failed.
    QString error() const { return error_; }
    // A new leaf of the maker's root, as the maker's own leaf is made; empty certificate when openssl failed.
    UpdatePackageLab::Signer makeLeaf(const QString& name);
    // A list as the package tool takes it (PEM): numbered number, revoking the given leaves (made here, or the
    // lab's own by name); empty when openssl failed.
    QString makeList(int number, const QStringList& revokedLeaves, Issuer issuer = Issuer::MakerRoot);
    // A list as a package ships it and an install keeps it: the CRL, then the maker root's certificate.
    static QByteArray shipped(const QString& list);

private:
    QString run(const QStringList& arguments, const QString& folder);
    QString issuerFiles(Issuer issuer);
    QString leafPath(const QString& name) const;

    QTemporaryDir folder_;
    QString error_;
    int lists_ = 0;
};

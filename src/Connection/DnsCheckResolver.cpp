#include "Connection/DnsCheckResolver.h"

namespace {

class QtDnsCheckLookup : public IDnsCheckLookup {
public:
    QtDnsCheckLookup(const QString& name, IDnsCheckResolver::Done done) : lookup(new QDnsLookup(QDnsLookup::A, name)) {
        QObject::connect(lookup, &QDnsLookup::finished, lookup,
                         [lookup = lookup, done = std::move(done)] { done(lookup->error()); });
        lookup->lookup();
    }
    // The lookup may be finishing right now (this runs from its own signal): free it from the event loop.
    ~QtDnsCheckLookup() override {
        QObject::disconnect(lookup, &QDnsLookup::finished, nullptr, nullptr);
        lookup->abort();
        lookup->deleteLater();
    }
    void abort() override { lookup->abort(); }

private:
    QDnsLookup* lookup;
};

}  // namespace

std::unique_ptr<IDnsCheckLookup> QtDnsCheckResolver::lookupA(const QString& name, Done done) {
    return std::make_unique<QtDnsCheckLookup>(name, std::move(done));
}

QString dnsErrorText(QDnsLookup::Error error) {
    switch (error) {
        case QDnsLookup::NoError:
            return "answered";
        case QDnsLookup::ResolverError:
            return "no_resolver";
        case QDnsLookup::InvalidReplyError:
            return "invalid_reply";
        case QDnsLookup::ServerFailureError:
            return "servfail";
        case QDnsLookup::ServerRefusedError:
            return "refused";
        case QDnsLookup::NotFoundError:
            return "nxdomain";
        default:
            return "error";
    }
}

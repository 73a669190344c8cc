#pragma once

#include <QDnsLookup>
#include <QString>
#include <functional>
#include <memory>

// One A lookup of the post-connect DNS check; destroying it abandons the lookup without a result.
class IDnsCheckLookup {
public:
    virtual ~IDnsCheckLookup() = default;
    // Ends the lookup; its completion still arrives, with the error of a cancelled lookup.
    virtual void abort() = 0;
};

// Starts A lookups through the system's resolver.
class IDnsCheckResolver {
public:
    using Done = std::function<void(QDnsLookup::Error error)>;
    virtual ~IDnsCheckResolver() = default;
    virtual std::unique_ptr<IDnsCheckLookup> lookupA(const QString& name, Done done) = 0;
};

// Qt's DNS lookup with no name server set, so the system's resolver (through the tunnel) answers.
class QtDnsCheckResolver : public IDnsCheckResolver {
public:
    std::unique_ptr<IDnsCheckLookup> lookupA(const QString& name, Done done) override;
};

// The check's result word for a lookup's error code.
QString dnsErrorText(QDnsLookup::Error error);

#pragma once

#include <QString>
#include <functional>
#include <memory>

// One A lookup of the post-connect DNS check; destroying it abandons the lookup without a result.
class IDnsCheckLookup {
public:
    virtual ~IDnsCheckLookup() = default;
    // Ends the lookup; its completion still arrives, with the result "error".
    virtual void abort() = 0;
};

// Starts A lookups through the system's resolver. A lookup ends with its result word: "answered", "nxdomain",
// "servfail", "refused", "invalid_reply", "timeout", "no_resolver" or "error".
class IDnsCheckResolver {
public:
    using Done = std::function<void(const QString& result)>;
    virtual ~IDnsCheckResolver() = default;
    virtual std::unique_ptr<IDnsCheckLookup> lookupA(const QString& name, Done done) = 0;
};

// The C library's resolver, asked on a thread of each lookup's own, the answer delivered on the caller's thread. Qt's
// own lookup reports a resolver that heard no reply as an invalid reply; this one tells the two apart.
class SystemDnsCheckResolver : public IDnsCheckResolver {
public:
    std::unique_ptr<IDnsCheckLookup> lookupA(const QString& name, Done done) override;
};

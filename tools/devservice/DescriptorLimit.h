#pragma once

#include <QtGlobal>

namespace DevService {

// Raises the soft limit of open descriptors to the hard one (a service started with a shell's 1024
// runs out of them long before its connections' caps); the soft limit in effect after.
qint64 raiseDescriptorLimit();

// The connections a service may hold with this many descriptors: what is left after its relay's sockets
// and room for its files, databases and report uploads, and never more than half of them.
int connectionsWithin(qint64 descriptors, qint64 relayPorts);

}  // namespace DevService

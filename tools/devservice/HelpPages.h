#pragma once

#include <QHttpServer>

namespace DevService {

// The help site's pages that the program links to (the terms, the privacy policy, the downloads), served by the
// service itself under /help: a lab's deployment names that as its help site, so that every link of the program
// opens.
void installHelpPages(QHttpServer& server);

}  // namespace DevService

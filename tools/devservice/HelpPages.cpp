/*
 * Registers three GET routes for static pages. Each handler turns a fixed HTML fragment into a
 * string and gives it to htmlReply with a title and status 200; the handlers capture nothing, so
 * they depend on no other object of the service.
 */
#include "HelpPages.h"

#include "HttpReplies.h"

namespace DevService {
namespace {

using Status = QHttpServerResponse::StatusCode;

// These texts are passed on as markup, not as plain text, so a literal "<" or "&" added to them
// must be written as an entity.
const char kTerms[] =
    "<p>This Quillmere service runs for development and testing. Use it only with devices and networks that are "
    "yours or that you may use.</p>"
    "<p>Accounts, devices and reports may be removed at any time, and the service may stop without notice. It comes "
    "without any warranty.</p>";

// Readers take this as the full list of what is stored, so a change to the stored data needs the
// same change here.
const char kPrivacy[] =
    "<p>This service keeps only what it needs to connect your devices:</p>"
    "<ul><li>your e-mail address and a hash of your password;</li>"
    "<li>your devices, their names, keys and the addresses they connect from;</li>"
    "<li>the support reports you choose to send, with their logs;</li>"
    "<li>the program's usage events, unless you turn them off in its settings.</li></ul>"
    "<p>It shares nothing with anyone, and everything stays on the machine that runs it.</p>";

const char kDownloads[] =
    "<p>This service offers Quillmere through the program's own updates: a running Quillmere finds a newer build "
    "when one is published here, and installs it from its window.</p>";

}  // namespace

void installHelpPages(QHttpServer& server) {
    using Method = QHttpServerRequest::Method;
    server.route("/help/page/terms", Method::Get,
                 [] { return htmlReply(QStringLiteral("Terms of Service"), QString::fromUtf8(kTerms), Status::Ok); });
    server.route("/help/page/privacy", Method::Get,
                 [] { return htmlReply(QStringLiteral("Privacy Policy"), QString::fromUtf8(kPrivacy), Status::Ok); });
    server.route("/help/category/downloads", Method::Get,
                 [] { return htmlReply(QStringLiteral("Downloads"), QString::fromUtf8(kDownloads), Status::Ok); });
}

}  // namespace DevService

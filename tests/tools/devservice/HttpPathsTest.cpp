// Every HTTPS path of the service reached with curl and the lab CA, with the answers the program
// classifies.

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>
#include <QUrlQuery>

#include "DevServiceFixture.h"
#include "ServiceSettings.h"

using namespace DevServiceTest;

namespace {

// One finished answer, held in memory. Status 0 means that curl got no HTTP answer, since it then
// prints 000 as the code.
struct CurlResult {
    int status = 0;
    QString headers;
    QByteArray body;
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
    // Takes the first header of that name in any letter case, so "Refresh" also finds "refresh:".
    // The colon in the comparison keeps a longer name with the same beginning from matching. A
    // missing header and an empty one both give an empty string.
    QString header(const QString& name) const {
        for (const QString& line : headers.split("\r\n")) {
            if (line.startsWith(name + ":", Qt::CaseInsensitive)) return line.mid(name.size() + 1).trimmed();
        }
        return {};
    }
};

// Drives the service with the real curl program, so TLS, forms and headers are made by an
// independent client. The derived fixtures below change only the storage limits.
class DevServiceHttpTest : public DevServiceFixture {
protected:
    // The limits are small so that a few uploads reach them: a file of 4000 bytes passes the 4096
    // limit, and a further 1000 bytes from the same account makes 5000, past its 4500. The minimum
    // age of 0 lets a report stored moments ago give way to a newer one.
    QStringList serviceArguments() const override {
        return {"--report-limit-bytes",         "4096", "--report-disk-quota-bytes", "20000",
                "--report-account-quota-bytes", "4500", "--report-min-age-seconds",  "0"};
    }

    // Body and headers go to files, which leaves only the status code on standard output. Both
    // files are reused by the next call, so they are read into the result before returning.
    // Redirects are not followed, so a test sees the 302 itself. curl's own limit of ten seconds
    // comes before the 15000 given to runProgram, so a silent service shows as status 0.
    CurlResult curl(const QString& path, const QStringList& arguments) {
        const QString bodyFile = scratch_.filePath("curl.body");
        const QString headerFile = scratch_.filePath("curl.headers");
        QString output;
        QStringList all = {"-s",       "--cacert", certificates_->caPath(), "-o",         bodyFile, "-D",
                           headerFile, "-w",       "%{http_code}",          "--max-time", "10"};
        all += arguments;
        all << service_->httpsBase() + path;
        runProgram("/usr/bin/curl", all, 15000, &output);
        CurlResult result;
        result.status = output.trimmed().toInt();
        QFile body(bodyFile);
        if (body.open(QIODevice::ReadOnly)) result.body = body.readAll();
        QFile headers(headerFile);
        if (headers.open(QIODevice::ReadOnly)) result.headers = QString::fromUtf8(headers.readAll());
        return result;
    }
    // Writes the bytes as they are, without making a real archive. Each call overwrites the same
    // file, so a path returned earlier then leads to the new content: upload one report before
    // preparing the next.
    QString zip(const QByteArray& content) {
        const QString path = scratch_.filePath("report.zip");
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(content);
        return path;
    }
};

// Follows a sign-in from the form to the program's callback link, then tries a wrong password, a
// state that is hard to encode, and callback targets that are not the program's.
TEST_F(DevServiceHttpTest, SignInFormReturnsTokensAndTheStateToTheProgramOnly) {
    const CurlResult form = curl("/login-form?callback_url=quillmere://auth&platform=linux&state=st-1_x", {});
    EXPECT_EQ(form.status, 200);
    EXPECT_TRUE(form.body.contains("name=\"state\" value=\"st-1_x\""));

    // This first sign-in creates the account, with capitals in the address. The later attempts
    // write it in lower case and still meet the same account: the wrong password gets 401 instead
    // of making a second one.
    const CurlResult signedIn = curl(
        "/login-form", {"--data-urlencode", "callback_url=quillmere://auth", "--data-urlencode", "state=st-1_x",
                        "--data-urlencode", "email=Someone@Lab.test", "--data-urlencode", "password=first password"});
    // The tab says what is still to do and hands the program's link on to the browser.
    EXPECT_EQ(signedIn.status, 200);
    EXPECT_TRUE(signedIn.body.contains("<title>Open Quillmere to finish signing in</title>"));
    const QUrl callback = refreshTarget(signedIn.header("Refresh").toUtf8());
    EXPECT_EQ(callback.scheme(), "quillmere");
    EXPECT_EQ(callback.host(), "auth");
    const QUrlQuery query(callback);
    EXPECT_EQ(query.queryItemValue("state"), "st-1_x");
    const QString token = query.queryItemValue("token");
    const QString refreshToken = query.queryItemValue("refreshToken");
    // Both tokens travel in a link's query, so they may hold only characters that need no escaping
    // there. Plain base64 would fail here because of its plus, slash and equals signs.
    for (const QString& value : {token, refreshToken}) {
        EXPECT_FALSE(value.isEmpty());
        EXPECT_TRUE(QRegularExpression("^[A-Za-z0-9._~-]+$").match(value).hasMatch()) << value.toStdString();
    }
    EXPECT_TRUE(signedIn.body.contains("quillmere://auth?token="));
    // The token opens a link; the same e-mail with another password does not sign in.
    EXPECT_TRUE(link(newId(), token)->isOpen());
    const CurlResult wrongPassword =
        curl("/login-form", {"--data-urlencode", "callback_url=quillmere://auth", "--data-urlencode",
                             "email=someone@lab.test", "--data-urlencode", "password=other password"});
    EXPECT_EQ(wrongPassword.status, 401);
    EXPECT_TRUE(wrongPassword.header("Refresh").isEmpty());

    // A state with characters that need encoding comes back as it went out.
    const QString awkward = QString::fromUtf8("x y&z=1/\xc3\xa9%+");
    const CurlResult encoded = curl(
        "/login-form", {"--data-urlencode", "callback_url=quillmere://auth", "--data-urlencode", "state=" + awkward,
                        "--data-urlencode", "email=someone@lab.test", "--data-urlencode", "password=first password"});
    // QUrlQuery does not read a plus as a space, so the service has to write the space as %20 for
    // the two texts to match.
    EXPECT_EQ(QUrlQuery(refreshTarget(encoded.header("Refresh").toUtf8())).queryItemValue("state", QUrl::FullyDecoded),
              awkward);

    // The targets differ from the real one in scheme and host, in a longer host that begins the
    // same, and in the host alone. The POST is tried as well as the form because a client can
    // submit without ever loading the page. Its password is right, so the 400 comes from the
    // target, and the missing Refresh header shows that no tokens were handed out.
    for (const QString& target : QStringList{"https://evil.example/", "quillmere://auth.evil", "quillmere://other"}) {
        SCOPED_TRACE(target.toStdString());
        EXPECT_EQ(curl("/login-form?callback_url=" + QUrl::toPercentEncoding(target), {}).status, 400);
        const CurlResult refused =
            curl("/login-form", {"--data-urlencode", "callback_url=" + target, "--data-urlencode",
                                 "email=someone@lab.test", "--data-urlencode", "password=first password"});
        EXPECT_EQ(refused.status, 400);
        EXPECT_TRUE(refused.header("Refresh").isEmpty());
    }
}

// A lab names the service's /help as its help site: the program's terms, privacy and downloads links open there.
TEST_F(DevServiceHttpTest, TheHelpPagesTheProgramLinksToAreServed) {
    const struct {
        const char* path;
        const char* title;
    } pages[] = {{"/help/page/terms", "Terms of Service"},
                 {"/help/page/privacy", "Privacy Policy"},
                 {"/help/category/downloads", "Downloads"}};
    for (const auto& page : pages) {
        SCOPED_TRACE(page.path);
        const CurlResult shown = curl(page.path, {});
        EXPECT_EQ(shown.status, 200);
        // The whole title element is compared, so a page that merely mentions the words in a link
        // does not pass.
        EXPECT_TRUE(shown.body.contains(QByteArray("<title>") + page.title + "</title>")) << shown.body.toStdString();
    }
}

// Signing in with an unknown address creates an account, so the same form has to refuse both a
// weak new password and a wrong one for an account that exists.
TEST_F(DevServiceHttpTest, NoAccountIsMadeOrTakenWithoutItsPassword) {
    auto submit = [&](const QString& email, const QString& password) {
        return curl("/login-form", {"--data-urlencode", "callback_url=quillmere://auth", "--data-urlencode",
                                    "email=" + email, "--data-urlencode", "password=" + password})
            .status;
    };
    // An account minted by the control API has no password. Neither an empty one nor a made-up one
    // may open it or become its password.
    mint("made-by-control@lab.test");
    EXPECT_EQ(submit("owner@lab.test", "owner's password"), 200);
    struct Attempt {
        const char* name;
        QString email;
        QString password;
        int status;
    };
    // A refused creation answers 400, a refused sign-in to an existing account 401. The short
    // password has seven characters.
    const std::vector<Attempt> attempts = {
        {"a new account without a password", "empty@lab.test", "", 400},
        {"a new account with a short password", "short@lab.test", "1234567", 400},
        {"an existing account with an empty password", "owner@lab.test", "", 401},
        {"an account of the control API with an empty password", "made-by-control@lab.test", "", 401},
        {"an account of the control API with a password", "made-by-control@lab.test", "owner's password", 401},
    };
    for (const Attempt& a : attempts) {
        SCOPED_TRACE(a.name);
        EXPECT_EQ(submit(a.email, a.password), a.status);
    }
    // Refused creations made nothing that a later password could take over.
    EXPECT_EQ(submit("empty@lab.test", "a long enough one"), 200);
}

// curl sends no Upgrade header here. If the request were left hanging, curl would give up after
// ten seconds and the status would be 0, not 400.
TEST_F(DevServiceHttpTest, AnswersAPlainRequestForTheLinkPath) {
    // Only an upgrade becomes a link; anything else gets an answer instead of a hanging request.
    EXPECT_EQ(curl("/ws?device_id=x", {}).status, 400);
}

TEST_F(DevServiceHttpTest, EchoAnswersTheCallersAddressAsPlainText) {
    const CurlResult echo = curl("/echo", {});
    EXPECT_EQ(echo.status, 200);
    EXPECT_EQ(echo.body, "127.0.0.1\n");
    EXPECT_TRUE(echo.header("Content-Type").startsWith("text/plain"));
}

// Walks one refresh token through its life: it yields a new access token and stays the same
// itself, and it stops working once its session is revoked.
TEST_F(DevServiceHttpTest, RenewsTokensAndRefusesWhatIsNotValid) {
    const Account account = mint("renew@lab.test");
    // The list ends with the option that takes the body, so each call only appends the JSON text.
    const QStringList json = {"-H", "Content-Type: application/json", "--data-binary"};
    const CurlResult renewed =
        curl("/auth/refresh", json + QStringList{R"({"refresh_token": ")" + account.refreshToken + "\"}"});
    EXPECT_EQ(renewed.status, 200);
    EXPECT_FALSE(renewed.json().value("token").toString().isEmpty());
    EXPECT_EQ(renewed.json().value("refreshToken").toString(), account.refreshToken);
    EXPECT_TRUE(link(newId(), renewed.json().value("token").toString())->isOpen());

    const CurlResult unknown = curl("/auth/refresh", json + QStringList{R"({"refresh_token": "nope"})"});
    EXPECT_EQ(unknown.status, 401);
    EXPECT_EQ(unknown.json().value("error").toString(), "invalid refresh token");
    EXPECT_EQ(curl("/auth/refresh", json + QStringList{"not json"}).status, 400);

    // The same refresh token worked a few lines above, so the 401 can only come from the
    // revocation.
    http_.postJson(control("/control/sessions/revoke"), {{"session_id", account.sessionId}});
    EXPECT_EQ(curl("/auth/refresh", json + QStringList{R"({"refresh_token": ")" + account.refreshToken + "\"}"}).status,
              401);
}

// Follows the account page from a bearer token to a one-time code, from the code to a browser
// cookie, and on to sign-out. The steps share one account and one cookie, so their order matters,
// above all for the count of links made.
TEST_F(DevServiceHttpTest, OneTimeLinkOpensTheAccountPageOnce) {
    const Account account = mint("account@lab.test");
    link("dev-1", account.token);
    const QStringList bearer = {"-H", "Authorization: Bearer " + account.token, "-H", "Content-Type: application/json",
                                "--data-binary"};
    const CurlResult made = curl("/auth/one-time-link", bearer + QStringList{R"({"redirect": "/account"})"});
    ASSERT_EQ(made.status, 200);
    const QUrl url(made.json().value("url").toString());
    EXPECT_EQ(url.path(), "/account");
    EXPECT_TRUE(QRegularExpression("^code=[0-9a-f]{32}$").match(url.query()).hasMatch());
    const QDateTime expires = QDateTime::fromString(made.json().value("expiresAt").toString(), Qt::ISODate);
    EXPECT_GE(QDateTime::currentDateTimeUtc().secsTo(expires), 100);

    // The code is exchanged for a cookie and the browser is sent on to the bare path, so the spent
    // code does not stay in the address.
    const CurlResult opened = curl("/account?" + url.query(), {});
    EXPECT_EQ(opened.status, 302);
    EXPECT_EQ(opened.header("Location"), "/account");
    // Keeps the name and value before the first semicolon, which is all that a browser sends back;
    // the attributes are dropped.
    const QString cookie = opened.header("Set-Cookie").section(';', 0, 0);
    const CurlResult page = curl("/account", {"-H", "Cookie: " + cookie});
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(page.body.contains("account@lab.test"));
    EXPECT_EQ(curl("/account?" + url.query(), {}).status, 400);  // used once

    // Besides a full address, these are a scheme-relative one, a path without its leading slash,
    // and a slash followed by a backslash, which browsers read like two slashes and so as another
    // host.
    for (const QString& redirect : QStringList{"https://evil.example/", "//evil.example/", "account", "/\\evil"}) {
        SCOPED_TRACE(redirect.toStdString());
        const QJsonObject body{{"redirect", redirect}};
        EXPECT_EQ(curl("/auth/one-time-link",
                       bearer + QStringList{QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Compact))})
                      .status,
                  400);
    }
    EXPECT_EQ(
        curl("/auth/one-time-link", {"-H", "Authorization: Bearer x", "--data-binary", R"({"redirect": "/account"})"})
            .status,
        401);

    // Each link is a database write: an account asks for a few a minute, and the refusals write nothing.
    QString last;
    // Counting starts at 1 because the link opened above already used one, while the refused
    // redirects used none. With a limit of 5, four more links are made here and the request after
    // the loop is the first to get 429. This all has to happen within the same minute.
    for (int made = 1; made < DevService::ServiceSettings().oneTimeLinksPerMinute; ++made) {
        const CurlResult more = curl("/auth/one-time-link", bearer + QStringList{R"({"redirect": "/account"})"});
        ASSERT_EQ(more.status, 200) << made;
        last = QUrl(more.json().value("url").toString()).query();
    }
    const CurlResult refused = curl("/auth/one-time-link", bearer + QStringList{R"({"redirect": "/account"})"});
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.json().value("error").toString(), "too many account links; try again in a minute");
    // Reaching the limit stops new links only; the last one handed out still opens.
    EXPECT_EQ(curl("/account?" + last, {}).status, 302);

    // Only a POST from the service's own page signs the browser out; a link or another site's form
    // does not.
    const QString ownOrigin = "Origin: " + service_->httpsBase();
    // The empty data makes curl send a POST without content. The cookie is still valid, so a 403
    // below is about where the request comes from.
    const QStringList post = {"--data", "", "-H", "Cookie: " + cookie};
    const CurlResult signOutPage = curl("/logout", {"-H", "Cookie: " + cookie});
    EXPECT_EQ(signOutPage.status, 200);
    EXPECT_TRUE(signOutPage.body.contains("<form method=\"post\" action=\"/logout\">"));
    // Each case isolates a signal: a foreign Origin is enough without the fetch header, and the
    // service's own Origin is not enough when the fetch header says same-site.
    const std::vector<std::pair<const char*, QStringList>> foreign = {
        {"another site's form", {"-H", "Origin: https://elsewhere.example", "-H", "Sec-Fetch-Site: cross-site"}},
        {"another site's origin alone", {"-H", "Origin: https://elsewhere.example"}},
        {"a sibling site", {"-H", ownOrigin, "-H", "Sec-Fetch-Site: same-site"}},
        {"an opaque origin", {"-H", "Origin: null"}},
    };
    for (const auto& [name, headers] : foreign) {
        SCOPED_TRACE(name);
        EXPECT_EQ(curl("/logout", post + headers).status, 403);
    }
    EXPECT_EQ(curl("/account", {"-H", "Cookie: " + cookie}).status, 200);
    const CurlResult loggedOut =
        curl("/logout", post + QStringList{"-H", ownOrigin, "-H", "Sec-Fetch-Site: same-origin"});
    EXPECT_EQ(loggedOut.status, 200);
    EXPECT_TRUE(loggedOut.header("Set-Cookie").contains("Max-Age=0"));
    // Clearing the cookie only asks the browser to forget it. Sending the old value again shows
    // that the service itself no longer accepts it.
    EXPECT_EQ(curl("/account", {"-H", "Cookie: " + cookie}).status, 401);
}

// Uploads in an order where each step builds on what is already stored: first naming and refusals,
// then the quotas, and last the switch that makes storage unavailable.
TEST_F(DevServiceHttpTest, StoresLogReportsUnderItsOwnNames) {
    const Account account = mint("reports@lab.test");
    const QString cookie = "Cookie: auth_token=" + account.token;
    const QStringList form = {"-F", "trigger_type=user_report", "-F", "app_version=1.2.3", "-F", "notes=hello"};
    const CurlResult stored =
        curl("/api/log-report",
             QStringList{"-H", cookie} + form +
                 QStringList{"-F", "file=@" + zip("PK") + ";filename=../../evil.zip;type=application/zip"});
    EXPECT_EQ(stored.status, 201);
    const QString id = stored.json().value("id").toString();
    EXPECT_FALSE(id.isEmpty());
    const QJsonArray reports = http_.get(control("/control/reports")).json().value("reports").toArray();
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(reports.first().toObject().value("stored_name").toString(), id + ".zip");
    EXPECT_EQ(reports.first().toObject().value("notes").toString(), "hello");
    EXPECT_TRUE(QFile::exists(scratch_.filePath("state/reports/" + id + ".zip")));
    // From state/reports the uploaded name would lead two directories up, to this path in the
    // scratch directory.
    EXPECT_FALSE(QFile::exists(scratch_.filePath("evil.zip")));

    EXPECT_EQ(curl("/api/log-report", form + QStringList{"-F", "file=@" + zip("PK") + ";type=application/zip"}).status,
              401);
    // The token is well formed but expired when minted, so a cookie that merely names an account
    // is not enough.
    EXPECT_EQ(curl("/api/log-report", QStringList{"-H", "Cookie: auth_token=" + mint("x@lab.test", -1).token} + form +
                                          QStringList{"-F", "file=@" + zip("PK") + ";type=application/zip"})
                  .status,
              401);
    EXPECT_EQ(
        curl("/api/log-report", QStringList{"-H", cookie} + form +
                                    QStringList{"-F", "file=@" + zip(QByteArray(8192, 'z')) + ";type=application/zip"})
            .status,
        413);
    EXPECT_EQ(curl("/api/log-report", QStringList{"-H", cookie, "-F", "app_version=1"}).status, 400);
    // Reports of all users together stay within the disk quota (20000 bytes here): a report past it takes the room
    // of the oldest report that may go, here the uploader's own first one.
    const QString large = zip(QByteArray(4000, 'y'));
    QStringList otherCookies;
    for (int i = 0; i < 4; ++i) {
        otherCookies << "Cookie: auth_token=" + mint(QStringLiteral("more-reports-%1@lab.test").arg(i)).token;
        EXPECT_EQ(curl("/api/log-report", QStringList{"-H", otherCookies.last()} + form +
                                              QStringList{"-F", "file=@" + large + ";type=application/zip"})
                      .status,
                  201);
    }
    // The first report has 2 bytes and the four others 16000 together. This one would bring the
    // sum to 20002, so the oldest has to go. The uploader's own total of 4002 stays below the
    // account quota.
    EXPECT_EQ(curl("/api/log-report",
                   QStringList{"-H", cookie} + form + QStringList{"-F", "file=@" + large + ";type=application/zip"})
                  .status,
              201);
    qint64 storedBytes = 0;
    QStringList storedIds;
    for (const QJsonValue& report : http_.get(control("/control/reports")).json().value("reports").toArray()) {
        storedBytes += report.toObject().value("size").toInteger();
        storedIds << report.toObject().value("id").toString();
    }
    EXPECT_LE(storedBytes, 20000);
    EXPECT_FALSE(storedIds.contains(id));
    // The entry and the file have to go together, or the disk would hold bytes that the quota no
    // longer counts.
    EXPECT_FALSE(QFile::exists(scratch_.filePath("state/reports/" + id + ".zip")));
    // And one user's reports within the user's own quota (4500 bytes here).
    EXPECT_EQ(
        curl("/api/log-report", QStringList{"-H", otherCookies.last()} + form +
                                    QStringList{"-F", "file=@" + zip(QByteArray(1000, 'w')) + ";type=application/zip"})
            .status,
        429);
    // Comes last because nothing turns storage back on. The upload is otherwise acceptable, so the
    // 503 is due to the switch.
    http_.postJson(control("/control/reports/unavailable"), {{"unavailable", true}});
    EXPECT_EQ(
        curl("/api/log-report", QStringList{"-H", cookie} + form + QStringList{"-F", "file=@" + zip("PK")}).status,
        503);
}

// With no account quota below it, one account's reports still take at most a quarter of the disk quota.
class DevServiceReportShareTest : public DevServiceHttpTest {
protected:
    QStringList serviceArguments() const override {
        return {"--report-limit-bytes", "4096", "--report-disk-quota-bytes", "16000", "--report-min-age-seconds", "0"};
    }
};

// A store large enough that a report of 500 bytes is small (a 64th of it is kept for its account).
class DevServiceReportRoomTest : public DevServiceHttpTest {
protected:
    QStringList serviceArguments() const override {
        return {"--report-limit-bytes", "4096", "--report-disk-quota-bytes", "32000", "--report-min-age-seconds", "0"};
    }
};

// A quarter of 16000 is 4000, so the first report fills the account's share and the next three are
// refused though the store is mostly empty. Each upload mints a new token for the same address,
// which shows that the share belongs to the account and not to the token. The second account then
// fits easily.
TEST_F(DevServiceReportShareTest, OneAccountLeavesRoomForOthers) {
    const QStringList form = {"-F", "trigger_type=vpn_failure", "-F", "file=@" + zip(QByteArray(4000, 'r'))};
    const auto upload = [&](const QString& email) {
        return curl("/api/log-report", QStringList{"-H", "Cookie: auth_token=" + mint(email).token} + form).status;
    };
    EXPECT_EQ(upload("first@lab.test"), 201);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(upload("first@lab.test"), 429) << i;
    EXPECT_EQ(upload("second@lab.test"), 201);
}

// The victim's 500 bytes and eleven reports of 3000 make 33500, past the 32000 of the store, yet
// all the uploads must succeed, so older reports have to be dropped on the way. The first filler's
// must be gone at the end and the victim's, though older, must remain.
TEST_F(DevServiceReportRoomTest, AFullStoreMakesRoomFromItsOldestLargeReportsButNotASmallNewestOne) {
    const auto upload = [&](const Account& account, qsizetype bytes) {
        return curl("/api/log-report", {"-H", "Cookie: auth_token=" + account.token, "-F", "trigger_type=vpn_failure",
                                        "-F", "file=@" + zip(QByteArray(bytes, 'r'))})
            .status;
    };
    // A victim's small report, then accounts of the same network with large ones, more than the store holds: the
    // oldest large ones make room, not the victim's.
    const Account victim = mint("victim@lab.test");
    ASSERT_EQ(upload(victim, 500), 201);
    std::vector<Account> fillers;
    QList<int> answers;
    for (int i = 0; i < 11; ++i) {
        fillers.push_back(mint(QStringLiteral("filler-%1@lab.test").arg(i)));
        answers << upload(fillers.back(), 3000);
    }
    // Comparing the whole list shows on failure which of the uploads was refused.
    EXPECT_EQ(answers, QList<int>(11, 201));
    // A filler's second report stays out of the slice kept for accounts holding none.
    EXPECT_EQ(upload(fillers.back(), 1000), 201);

    const QJsonArray reports = http_.get(control("/control/reports")).json().value("reports").toArray();
    QStringList owners;
    qint64 stored = 0;
    for (const QJsonValue& report : reports) {
        owners << report.toObject().value("user_id").toString();
        stored += report.toObject().value("size").toInteger();
        EXPECT_TRUE(
            QFile::exists(scratch_.filePath("state/reports/") + report.toObject().value("stored_name").toString()));
    }
    // An eighth of the store, 4000 bytes, stays free of this second report, so at most 28000 may
    // be stored after it.
    EXPECT_LE(stored, 32000 - 32000 / 8);
    EXPECT_TRUE(owners.contains(victim.userId));
    EXPECT_FALSE(owners.contains(fillers.front().userId));
    // The loop found a file for each entry; equal counts also rule out files left behind by
    // dropped reports.
    EXPECT_EQ(QDir(scratch_.filePath("state/reports")).entryList({"*.zip"}, QDir::Files).size(), reports.size());
}

}  // namespace

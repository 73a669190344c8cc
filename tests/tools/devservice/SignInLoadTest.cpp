// Wrong passwords in bulk: checked off the event loop, so another user's link keeps its round trip,
// limited per source address, and failures per account and address.

#include <QProcess>
#include <QTest>

#include "DevServiceFixture.h"

using namespace DevServiceTest;

namespace {

const QString kPassword = "the right password";
// A program closes its link when a pong comes later than this: a round trip past it is a link lost. How much
// slower the guesses make the round trip is the benchmark's figure (wrong_password_guesses).
constexpr int kPongLimitMs = 5000;
// curl gives up on an attempt after this: only a service that never answers reaches it, however loaded the machine.
constexpr int kAnswerLimitSeconds = 120;
constexpr int kAnswerWaitMs = (kAnswerLimitSeconds + 30) * 1000;

class DevServiceSignInLoadTest : public DevServiceFixture {
protected:
    // Dozens of curls at once can take longer than a deployment's handshake limit on a loaded machine; the limit is
    // not what these cases try.
    QStringList serviceArguments() const override {
        // The test makes its accounts through the form, more than the service makes in a minute by default.
        return {"--handshake-ms", QString::number(kAnswerLimitSeconds * 1000), "--new-accounts-per-minute", "64"};
    }
    // A form sign-in sent by curl from a loopback address of the test's choice; its status once answered.
    struct Attempt {
        QProcess curl;
        bool finished() const { return curl.state() == QProcess::NotRunning; }
        int status() const { return curl.property("status").toInt(); }
    };
    std::unique_ptr<Attempt> attempt(const QString& fromAddress, const QString& email, const QString& password) {
        auto result = std::make_unique<Attempt>();
        QProcess& curl = result->curl;
        QObject::connect(&curl, &QProcess::finished,
                         [&curl] { curl.setProperty("status", curl.readAllStandardOutput().trimmed().toInt()); });
        curl.start("/usr/bin/curl",
                   {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", QString::number(kAnswerLimitSeconds),
                    "--cacert", certificates_->caPath(), "--interface", fromAddress, "--data-urlencode",
                    "callback_url=quillmere://auth", "--data-urlencode", "email=" + email, "--data-urlencode",
                    "password=" + password, service_->httpsBase() + "/login-form"});
        return result;
    }
    static bool allAnswered(const std::vector<std::unique_ptr<Attempt>>& attempts) {
        return std::all_of(attempts.begin(), attempts.end(), [](const auto& a) { return a->finished(); });
    }
    // True once every attempt has its answer, or curl gave up on it.
    static bool waitForAnswers(const std::vector<std::unique_ptr<Attempt>>& attempts) {
        return QTest::qWaitFor([&] { return allAnswered(attempts); }, kAnswerWaitMs);
    }
};

TEST_F(DevServiceSignInLoadTest, AnotherUsersLinkKeepsItsRoundTripWhileWrongPasswordsAreChecked) {
    // As many accounts as attempts, so that each attempt gets its own check; sent from four addresses,
    // each within the checks one address may have queued at once, and each in a /24 and /16 of its own, within
    // the accounts one network may make in a minute (an eighth of 64).
    constexpr int kAttempts = 32;
    auto fromAddress = [](int first, int i) { return QStringLiteral("127.%1.0.1").arg(first + i % 4); };
    std::vector<std::unique_ptr<Attempt>> made;
    for (int i = 0; i < kAttempts; ++i) {
        made.push_back(attempt(fromAddress(6, i), QStringLiteral("target-%1@lab.test").arg(i), kPassword));
    }
    ASSERT_TRUE(waitForAnswers(made));
    for (const auto& a : made) ASSERT_EQ(a->status(), 200);
    const Account bystander = mint("bystander@lab.test");
    auto device = linkAs("bystander-device", bystander, "client");

    std::vector<std::unique_ptr<Attempt>> attempts;
    for (int i = 0; i < kAttempts; ++i) {
        attempts.push_back(attempt(fromAddress(2, i), QStringLiteral("target-%1@lab.test").arg(i), "wrong guess"));
    }
    // Checked on the event loop, the guesses would hold it for their whole count of hashes.
    int roundTrips = 0;
    while (!allAnswered(attempts)) {
        device->send("VPN_PEERLIST_REQUEST", {{"device_id", "bystander-device"}});
        ASSERT_TRUE(device->waitFor("VPN_PEERLIST_RESPONSE", kPongLimitMs)) << "round trip " << roundTrips;
        device->discardFrames();
        ++roundTrips;
    }
    for (const auto& a : attempts) EXPECT_EQ(a->status(), 401);
    EXPECT_GT(roundTrips, 1);
}

TEST_F(DevServiceSignInLoadTest, LimitsAttemptsPerAddressAndFailuresPerAccount) {
    ASSERT_FALSE(signIn("guarded@lab.test", kPassword).isEmpty());
    // Ten failures lock the account for the window against the address that made them, even with the
    // right password; its owner elsewhere still signs in.
    for (int i = 0; i < 10; ++i) {
        auto wrong = attempt("127.0.0.3", "guarded@lab.test", "wrong guess");
        ASSERT_TRUE(QTest::qWaitFor([&] { return wrong->finished(); }, kAnswerWaitMs));
        EXPECT_EQ(wrong->status(), 401);
    }
    auto locked = attempt("127.0.0.3", "guarded@lab.test", kPassword);
    ASSERT_TRUE(QTest::qWaitFor([&] { return locked->finished(); }, kAnswerWaitMs));
    EXPECT_EQ(locked->status(), 429);
    auto owner = attempt("127.0.0.4", "guarded@lab.test", kPassword);
    ASSERT_TRUE(QTest::qWaitFor([&] { return owner->finished(); }, kAnswerWaitMs));
    EXPECT_EQ(owner->status(), 200);

    // One address gets a limited number of attempts, whatever the accounts.
    std::vector<int> statuses;
    for (int batch = 0; batch < 5; ++batch) {
        std::vector<std::unique_ptr<Attempt>> attempts;
        for (int i = 0; i < 5; ++i) {
            const QString email = QStringLiteral("spray-%1@lab.test").arg(batch * 5 + i);
            mint(email);
            attempts.push_back(attempt("127.0.0.5", email, "wrong guess"));
        }
        ASSERT_TRUE(waitForAnswers(attempts));
        for (const auto& a : attempts) statuses.push_back(a->status());
    }
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), 20);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), 5);
    // The owner's other sessions and other addresses are untouched.
    EXPECT_FALSE(signIn("someone-else@lab.test", kPassword).isEmpty());
}

}  // namespace

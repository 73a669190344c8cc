/*
 * Drives a SignInFlow from the login URL it builds to the callback URL that brings the tokens
 * back. begin() starts an attempt and returns the state found in that URL, and callback() wraps a
 * state in an answering URL for acceptCallback. An attempt has to be begun before a callback can
 * match; its state is good for one accepted callback, and a later begin() replaces it.
 */
#include <gtest/gtest.h>

#include <QUrlQuery>

#include "Signalling/SignInFlow.h"
#include "support/IsolatedAppEnvironment.h"

namespace {

class SignInFlowTest : public ::testing::Test {
protected:
    IsolatedAppEnvironment environment;
    SignInFlow flow;

    // Uses EXPECT rather than ASSERT because gtest's fatal assertions need a function returning
    // void.
    QString begin() {
        const QUrl form = flow.begin(QUrl("https://svc.example:8443/login-form"));
        EXPECT_EQ(form.path(), "/login-form");
        const QUrlQuery query(form);
        EXPECT_EQ(query.queryItemValue("callback_url"), "quillmere://auth");
        EXPECT_EQ(query.queryItemValue("platform"), "linux");
        return query.queryItemValue("state");
    }
    static QUrl callback(const QString& state, const QString& token = "header.claims.sig") {
        return QUrl("quillmere://auth?token=" + token + "&refreshToken=r-1&state=" + state);
    }
};

TEST_F(SignInFlowTest, CallbackWithThePendingStateGivesTheTokensOnce) {
    const QString state = begin();
    EXPECT_GE(state.size(), 40);
    const auto tokens = flow.acceptCallback(callback(state));
    ASSERT_TRUE(tokens);
    EXPECT_EQ(tokens->token, "header.claims.sig");
    EXPECT_EQ(tokens->refreshToken, "r-1");
    EXPECT_FALSE(flow.acceptCallback(callback(state)));
}

TEST_F(SignInFlowTest, ForeignOrStaleCallbacksAreRefused) {
    EXPECT_FALSE(flow.acceptCallback(callback("anything")));
    const QString first = begin();
    const QString second = begin();
    EXPECT_NE(first, second);
    EXPECT_FALSE(flow.acceptCallback(callback(first)));
    EXPECT_FALSE(flow.acceptCallback(QUrl("quillmere://auth?token=t")));
    // A refused callback leaves the pending state in place: the wrong host here and the empty
    // token below both carry the right state, yet the last call still succeeds with it.
    EXPECT_FALSE(flow.acceptCallback(QUrl("quillmere://other?token=t&state=" + second)));
    EXPECT_FALSE(flow.acceptCallback(callback(second, "")));
    EXPECT_TRUE(flow.acceptCallback(callback(second)));
}

TEST_F(SignInFlowTest, TokensAndStateStayOutOfTheLog) {
    const QString state = begin();
    flow.acceptCallback(callback("wrong-state-value"));
    flow.acceptCallback(callback(state, "secret-token-value"));
    EXPECT_EQ(environment.countInLog("secret-token-value"), 0);
    EXPECT_EQ(environment.countInLog(state), 0);
    EXPECT_EQ(environment.countInLog("wrong-state-value"), 0);
    EXPECT_EQ(environment.countInLog("r-1"), 0);
}

}  // namespace

// The service's sign-in page as a person's browser shows it: Debian's chromium, headless, over TLS.
#include <QDir>

#include "DevServiceFixture.h"

using namespace DevServiceTest;

namespace {

class SignInPageTest : public DevServiceFixture {};

TEST_F(SignInPageTest, ThePageIsLabelledStyledUnderItsPolicySaysWhenThePasswordIsWrongAndWhenTheSignInIsDone) {
    mint("page-owner@lab.test");
    const QString form = service_->httpsBase() + "/login-form?callback_url=quillmere://auth&platform=linux&state=pg1";
    // The pictures are for a person to look at, in both widths, with and without the error.
    const QString pictures = QStringLiteral(QUILLMERE_BROWSER_SCREENS_DIR);
    QDir().mkpath(pictures);
    QString output;
    const int exitCode =
        runProgram("/usr/bin/python3",
                   {QUILLMERE_SIGN_IN_PAGE_SCRIPT, form, "page-owner@lab.test", "page-newcomer@lab.test", pictures},
                   120000, &output);
    EXPECT_EQ(exitCode, 0) << output.toStdString();
}

}  // namespace

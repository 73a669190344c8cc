// Checking an update must not cost much more than the standard tools: a package of the program's real build is
// verified by the verifier and, as the reference in the same run, tested with `unzip -t` and its images checked
// with `openssl cms -verify` (each image streamed from the package by `unzip -p`). Rounds alternate; the best
// time of each side is compared. Goal: a ratio of at most 1.5.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>

#include "Update/UpdatePackageVerifier.h"

namespace {

constexpr int kRounds = 5;
constexpr int kToolTimeoutMs = 600000;

bool run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(program, arguments);
    return process.waitForFinished(kToolTimeoutMs) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

QString labFile(const char* name) { return QDir(QStringLiteral(QUILLMERE_UPDATE_LAB_CA_DIR)).filePath(name); }

const char* const kImages[] = {"Quillmere", "QuillmereHelper", "quillmere-wireguard-go"};

bool reference(const QString& package, const QString& signatures) {
    if (!run("unzip", {"-tqq", package})) return false;
    for (const char* image : kImages) {
        const QString command =
            QStringLiteral(
                "unzip -p '%1' 'lib/app/%2' | openssl cms -verify -binary -inform DER -in '%3/%2.p7s' "
                "-content /dev/stdin -CAfile '%4' -purpose any -out /dev/null 2>/dev/null")
                .arg(package, image, signatures, labFile("root.pem"));
        if (!run("sh", {"-c", command})) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir work;
    const QString package = work.filePath("Quillmere-full.zip");
    if (!run(QStringLiteral(QUILLMERE_UPDATE_PACKAGE_TOOL),
             {"--cert", labFile("maker.pem"), "--key", labFile("maker.key"), "--root", labFile("root.pem"), "--add",
              QUILLMERE_PROGRAM_PATH, "--add", QUILLMERE_HELPER_PATH, "--add", QUILLMERE_WIREGUARD_GO_PATH, "--out",
              package})) {
        std::fprintf(stderr, "the package tool failed\n");
        return 1;
    }
    const QString signatures = work.filePath("signatures");
    if (!run("unzip", {"-qq", package, "lib/app/*.p7s", "-d", signatures})) return 1;
    const QString signatureFolder = signatures + "/lib/app";

    qint64 bestVerifier = std::numeric_limits<qint64>::max();
    qint64 bestReference = std::numeric_limits<qint64>::max();
    qint64 bestTestOnly = std::numeric_limits<qint64>::max();
    for (int round = 0; round < kRounds; ++round) {
        QElapsedTimer timer;
        timer.start();
        const QString result =
            UpdatePackageVerifier::verifyPackage(package, QStringLiteral(QUILLMERE_PRODUCT_VERSION), QString());
        bestVerifier = std::min(bestVerifier, timer.elapsed());
        if (!result.isEmpty()) {
            std::fprintf(stderr, "the package was refused: %s\n", qPrintable(result));
            return 1;
        }
        timer.restart();
        if (!reference(package, signatureFolder)) {
            std::fprintf(stderr, "the reference check failed\n");
            return 1;
        }
        bestReference = std::min(bestReference, timer.elapsed());
        // The reference inflates the images twice; unzip -t alone is the floor for reading the package once.
        timer.restart();
        run("unzip", {"-tqq", package});
        bestTestOnly = std::min(bestTestOnly, timer.elapsed());
    }
    const auto ratio = [](qint64 ours, qint64 reference) {
        return double(ours) / double(std::max<qint64>(reference, 1));
    };
    std::printf("package: %lld bytes\n", static_cast<long long>(QFileInfo(package).size()));
    std::printf("verifier: %lld ms\n", static_cast<long long>(bestVerifier));
    std::printf("unzip -t + openssl cms -verify: %lld ms, ratio %.2f (goal <= 1.5)\n",
                static_cast<long long>(bestReference), ratio(bestVerifier, bestReference));
    std::printf("unzip -t alone: %lld ms, ratio %.2f\n", static_cast<long long>(bestTestOnly),
                ratio(bestVerifier, bestTestOnly));
    return 0;
}

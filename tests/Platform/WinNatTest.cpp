// The kernel NAT readiness checks with the machine replaced by a fake: statuses and texts, the install and
// repair step lists with their limits and exit-code rules, the stored properties; and the real elevated step
// runner through a stand-in for pkexec.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QStringList>
#include <QVariant>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "IsolatedAppEnvironment.h"
#include "Platform/WinNat.h"
#include "Platform/WinNatSystem.h"
#include "Platform/WindowsServiceManager.h"
#include "support/Nobody.h"

namespace {

using WinNat::Status;

struct RecordedStep {
    std::string description;
    long long limitMs;
};

class FakeSystem : public WinNat::ISystem {
public:
    bool elevated = true;
    bool mayElevate = true;
    WinNat::HardwareReport hardware{true, true, 0};
    std::optional<std::string> edition = "debian";
    std::map<std::string, WinNat::FeatureQuery> features;
    std::optional<std::vector<std::string>> missingTools = std::vector<std::string>{};
    // Answers of successive scratch NAT table probes; the last one repeats.
    std::vector<WinNat::NatTableProbe> natTable{{true, 0, ""}};
    WinNat::ServiceQuery service{WinNat::ServiceQuery::State::Stopped, 0};
    // Per step: the runner's result and the exit code it writes (none: the process did not complete).
    std::vector<std::pair<bool, std::optional<int>>> stepAnswers;
    std::vector<RecordedStep> steps;
    int featureQueries = 0;
    std::size_t natProbes = 0;

    bool isRunningElevated() override { return elevated; }
    bool canRequestElevation() override { return mayElevate; }
    WinNat::HardwareReport probeHardware() override { return hardware; }
    std::optional<std::string> readEditionId() override { return edition; }
    WinNat::FeatureQuery queryFeature(const std::string& feature) override {
        ++featureQueries;
        const auto found = features.find(feature);
        return found == features.end() ? WinNat::FeatureQuery{WinNat::FeatureQuery::Outcome::Enabled, 0}
                                       : found->second;
    }
    std::optional<std::vector<std::string>> missingProviderFiles() override { return missingTools; }
    WinNat::NatTableProbe makeScratchNatTable() override {
        return natTable[std::min(natProbes++, natTable.size() - 1)];
    }
    WinNat::ServiceQuery queryService() override { return service; }
    bool runElevatedStep(const WinNat::InstallStep& step, int& exitCode) override {
        const auto answer = steps.size() < stepAnswers.size() ? stepAnswers[steps.size()]
                                                              : std::pair<bool, std::optional<int>>{true, 0};
        steps.push_back({step.description, step.limitMs});
        if (answer.second) exitCode = *answer.second;
        return answer.first;
    }
    void pause(std::chrono::milliseconds) override {}
};

constexpr std::int32_t kGeneralFailureCode = static_cast<std::int32_t>(0x8007001F);

class WinNatTest : public ::testing::Test {
protected:
    void SetUp() override { IsolatedAppEnvironment::ensureCoreApplication(); }
    IsolatedAppEnvironment environment;
};

struct CheckCase {
    const char* name;
    std::function<void(FakeSystem&)> arrange;
    bool remediation;
    Status status;
    std::string message;
};

TEST_F(WinNatTest, EachProbeThatFailsGivesItsStatusAndText) {
    const auto notLoaded = WinNat::FeatureQuery{WinNat::FeatureQuery::Outcome::NotEnabled, 0};
    const auto failedNat = WinNat::NatTableProbe{false, static_cast<std::int32_t>(0x80070001), "no nat"};
    const CheckCase cases[] = {
        {"everything there", [](FakeSystem&) {}, false, Status::Ready, "The kernel NAT is ready for use."},
        {"no os-release ID", [](FakeSystem& s) { s.edition.reset(); }, false, Status::UnsupportedEdition,
         "This system names no distribution (no ID in os-release); the kernel NAT is not supported."},
        {"no NAT table can be made", [&](FakeSystem& s) { s.natTable = {failedNat}; }, false,
         Status::ProviderFilesMissing, "No kernel NAT (nftables masquerade) table could be made."},
        {"nft missing",
         [](FakeSystem& s) {
             s.service = {WinNat::ServiceQuery::State::NotFound, 2};
         },
         false, Status::ServiceUnavailable, "The nft tool is missing or does not run."},
        {"nft does not run",
         [](FakeSystem& s) {
             s.service = {WinNat::ServiceQuery::State::Unusable, 0};
         },
         false, Status::ServiceUnavailable, "The nft tool is missing or does not run."},
        {"modules missing, installed", [&](FakeSystem& s) { s.features["nft_masq"] = notLoaded; }, true,
         Status::AutoInstallInitiated, "Loaded the kernel modules the kernel NAT needs."},
        {"modules missing, no remediation", [&](FakeSystem& s) { s.features["nft_masq"] = notLoaded; }, false,
         Status::Ready, "The kernel NAT is ready with advisories: kernel modules missing: nft_masq"},
        {"processor flags unknown",
         [](FakeSystem& s) {
             s.hardware = {std::nullopt, std::nullopt, static_cast<std::int32_t>(0x80070002)};
         },
         false, Status::Ready,
         "The kernel NAT is ready with advisories: hardware virtualization not reported as enabled; second level "
         "address translation not "
         "reported"},
        {"modules present, NAT table repaired",
         [&](FakeSystem& s) {
             s.natTable = {failedNat, {true, 0, ""}};
         },
         true, Status::Ready, "The kernel NAT was repaired."},
        {"modules present, NAT table still missing after repair", [&](FakeSystem& s) { s.natTable = {failedNat}; },
         true, Status::AutoInstallInitiated, "The kernel NAT modules were reloaded; a restart is needed to finish."},
        {"repair step fails",
         [&](FakeSystem& s) {
             s.natTable = {failedNat};
             s.stepAnswers = {{false, 1}};
         },
         true, Status::ProviderFilesMissing, "The kernel NAT modules could not be reloaded."},
        {"unelevated remediation is deferred",
         [&](FakeSystem& s) {
             s.elevated = false;
             s.natTable = {failedNat};
         },
         true, Status::ProviderFilesMissing, "No kernel NAT (nftables masquerade) table could be made."},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        FakeSystem system;
        testCase.arrange(system);
        const WinNat::CheckResult result = WinNat::runEligibilityChecks(testCase.remediation, system);
        EXPECT_EQ(result.status, testCase.status);
        EXPECT_EQ(result.message, testCase.message);
        FakeSystem again;
        testCase.arrange(again);
        EXPECT_EQ(WinNat::runCheckCommand(testCase.remediation, again), static_cast<int>(testCase.status));
    }
}

TEST_F(WinNatTest, UnsupportedEditionEndsBeforeTheKernelIsAsked) {
    FakeSystem system;
    system.edition.reset();
    const auto result = WinNat::runEligibilityChecks(true, system);
    EXPECT_EQ(result.status, Status::UnsupportedEdition);
    EXPECT_TRUE(result.virtualizationEnabled);
    EXPECT_EQ(system.featureQueries, 0);
    EXPECT_EQ(system.natProbes, 0u);
    EXPECT_TRUE(system.steps.empty());
}

TEST_F(WinNatTest, WithoutElevationModulesCountAsReadyAndAreNotQueried) {
    FakeSystem system;
    system.elevated = false;
    system.features["nf_tables"] = {WinNat::FeatureQuery::Outcome::QueryFailed, 2};
    const auto result = WinNat::runEligibilityChecks(false, system);
    EXPECT_EQ(result.status, Status::Ready);
    EXPECT_TRUE(result.featuresReady);
    EXPECT_FALSE(result.optionalFeatureCheckAttempted);
    EXPECT_EQ(system.featureQueries, 0);
}

TEST_F(WinNatTest, FailedModuleQueriesListEveryModuleAndKeepTheLastCode) {
    FakeSystem system;
    for (const auto& module : WinNat::requiredFeatures()) {
        system.features[module] = {WinNat::FeatureQuery::Outcome::QueryFailed, 2};
    }
    system.features["nft_masq"] = {WinNat::FeatureQuery::Outcome::ToolFailed, 1};
    const auto result = WinNat::runEligibilityChecks(false, system);
    EXPECT_EQ(result.missingFeatures, WinNat::requiredFeatures());
    EXPECT_FALSE(result.featuresReady);
    EXPECT_EQ(result.lastErrorCode, static_cast<std::int32_t>(0x80070001));
    EXPECT_TRUE(result.optionalFeatureCheckAttempted);
}

TEST_F(WinNatTest, FullInstallationRunsItsStepsInOrderWithTheirLimits) {
    FakeSystem system;
    WinNat::CheckResult result;
    ASSERT_TRUE(WinNat::installPrerequisites(result, system));
    ASSERT_EQ(system.steps.size(), 3u);
    const long long limits[] = {900000, 600000, 600000};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(system.steps[i].description, WinNat::fullInstallationSteps()[i].description);
        EXPECT_EQ(system.steps[i].limitMs, limits[i]);
    }
    EXPECT_EQ(result.status, Status::AutoInstallInitiated);
    EXPECT_TRUE(result.remediationAttempted);
    EXPECT_FALSE(result.restartInitiated);
}

TEST_F(WinNatTest, RepairRunsItsStepsWithTheirLimits) {
    FakeSystem system;
    WinNat::CheckResult result;
    result.featuresReady = true;
    ASSERT_TRUE(WinNat::installPrerequisites(result, system));
    ASSERT_EQ(system.steps.size(), 3u);
    const long long limits[] = {30000, 120000, 30000};
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(system.steps[i].limitMs, limits[i]);
    EXPECT_EQ(result.status, Status::Ready);
}

struct StepCase {
    const char* name;
    std::vector<std::pair<bool, std::optional<int>>> answers;
    bool installed;
    std::size_t stepsRun;
    std::int32_t lastErrorCode;
};

TEST_F(WinNatTest, AFailedStepStopsTheInstallationButRestartRequiredCountsAsSuccess) {
    const StepCase cases[] = {
        {"restart required goes on", {{false, WinNat::kRestartRequiredExitCode}}, true, 3, 0},
        {"no process: general failure", {{false, std::nullopt}}, false, 1, kGeneralFailureCode},
        {"exit code 1 at the second step", {{true, 0}, {false, 1}}, false, 2, static_cast<std::int32_t>(0x80070001)},
        {"a negative code is a general failure", {{false, -5}}, false, 1, kGeneralFailureCode},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        FakeSystem system;
        system.stepAnswers = testCase.answers;
        WinNat::CheckResult result;
        EXPECT_EQ(WinNat::installPrerequisites(result, system), testCase.installed);
        EXPECT_EQ(system.steps.size(), testCase.stepsRun);
        EXPECT_EQ(result.lastErrorCode, testCase.lastErrorCode);
    }
}

TEST_F(WinNatTest, NoElevationMeansNoStep) {
    FakeSystem system;
    system.mayElevate = false;
    WinNat::CheckResult result;
    EXPECT_FALSE(WinNat::installPrerequisites(result, system));
    EXPECT_TRUE(result.remediationAttempted);
    EXPECT_TRUE(system.steps.empty());
}

TEST_F(WinNatTest, SavedResultIsReadBackFromTheApplicationProperties) {
    WinNat::CheckResult result;
    result.status = Status::ServiceUnavailable;
    result.virtualizationEnabled = true;
    result.secondLevelTranslation = false;
    result.featuresReady = true;
    result.providerFilesReady = true;
    result.netNatClassReady = true;
    result.missingFeatures = {"nft_masq", "nf_tables"};
    result.editionId = "debian";
    result.message = "The nft tool is missing or does not run.";
    result.remediationAttempted = true;
    result.optionalFeatureCheckAttempted = true;
    result.lastErrorCode = kGeneralFailureCode;
    WinNat::saveCheckResult(result);
    QCoreApplication* app = QCoreApplication::instance();
    EXPECT_EQ(app->property("WinNatStatus").toInt(), 5);
    EXPECT_EQ(app->property("WinNatEditionId").toString(), "debian");
    EXPECT_TRUE(app->property("WinNatVirtualizationEnabled").toBool());
    EXPECT_FALSE(app->property("WinNatSecondLevelTranslation").toBool());
    EXPECT_FALSE(app->property("WinNatHardwareReady").toBool());
    EXPECT_TRUE(app->property("WinNatFeaturesReady").toBool());
    EXPECT_TRUE(app->property("WinNatProviderFilesReady").toBool());
    EXPECT_TRUE(app->property("WinNatNetNatClassReady").toBool());
    EXPECT_FALSE(app->property("WinNatServiceReady").toBool());
    EXPECT_EQ(app->property("WinNatMissingFeatures").toStringList(), QStringList({"nft_masq", "nf_tables"}));
    EXPECT_EQ(app->property("WinNatStatusMessage").toString(), QString::fromStdString(result.message));
    EXPECT_EQ(app->property("WinNatLastRunMessage").toString(), QString::fromStdString(result.message));
    EXPECT_TRUE(app->property("WinNatRemediationAttempted").toBool());
    EXPECT_TRUE(app->property("WinNatOptionalFeatureCheckAttempted").toBool());
    EXPECT_FALSE(app->property("WinNatRestartInitiated").toBool());
    EXPECT_EQ(app->property("WinNatLastErrorCode").toLongLong(), -2147024865LL);
    EXPECT_EQ(app->property("WinNatLastErrorCode").metaType(), QMetaType::fromType<qint64>());
}

// Every check logs what the probe finds, a processor without the flags as a warning, and writes each line to
// standard output as well, in the program as in the check command.
TEST_F(WinNatTest, HardwareFindingsAreLoggedAndWrittenToStandardOutputAtEveryCheck) {
    FakeSystem system;
    system.hardware = {false, false, 0};
    const QString findings[] = {
        QStringLiteral("[WinNAT] Hardware virtualization firmware appears disabled on all processors."),
        QStringLiteral("[WinNAT] Second Level Address Translation support not reported by any processor.")};
    ::testing::internal::CaptureStdout();
    WinNat::runEligibilityChecks(false, system);
    WinNat::runEligibilityChecks(false, system);
    const std::string console = "\n" + ::testing::internal::GetCapturedStdout();
    for (const QString& finding : findings) {
        EXPECT_EQ(environment.countInLog("[WARNING] [MainThread] " + finding), 2)
            << environment.currentLog().toStdString();
        const std::string echoedLine = "\n" + finding.toStdString() + "\n";
        std::size_t echoes = 0;
        for (auto at = console.find(echoedLine); at != std::string::npos; at = console.find(echoedLine, at + 1))
            ++echoes;
        EXPECT_EQ(echoes, 2u) << console;
    }

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(WinNat::runCheckCommand(false, system), 0);
    const std::string echoed = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(echoed.find("[WinNAT] Result: Ready (exit code 0)\n"), std::string::npos) << echoed;
}

TEST_F(WinNatTest, StatusNamesAndUnknownNumbers) {
    EXPECT_STREQ(WinNat::statusName(0), "Ready");
    EXPECT_STREQ(WinNat::statusName(6), "AutoInstallInitiated");
    EXPECT_STREQ(WinNat::statusName(7), "Unknown");
    EXPECT_STREQ(WinNat::statusName(-1), "Unknown");
}

TEST_F(WinNatTest, OsReleaseAndProcessorFlagsAreRead) {
    EXPECT_EQ(WinNat::SystemProbes::osReleaseId("NAME=\"Debian\"\nID=debian\nVERSION_ID=\"12\"\n"), "debian");
    EXPECT_EQ(WinNat::SystemProbes::osReleaseId("ID=\"opensuse-leap\"\n"), "opensuse-leap");
    EXPECT_EQ(WinNat::SystemProbes::osReleaseId("ID_LIKE=debian\n"), "");
    const auto intel = WinNat::SystemProbes::processorFlags("flags\t\t: fpu vmx sse\nvmx flags\t: vnmi ept\n");
    EXPECT_EQ(intel.virtualization, true);
    EXPECT_EQ(intel.secondLevelTranslation, true);
    const auto plain = WinNat::SystemProbes::processorFlags("flags\t\t: fpu sse svmx\n");
    EXPECT_EQ(plain.virtualization, false);
    EXPECT_EQ(plain.secondLevelTranslation, false);
    EXPECT_FALSE(WinNat::SystemProbes::processorFlags("processor : 0\n").virtualization.has_value());
}

// Records its arguments, one line per run, and answers with the next exit code of FAKE_STEP_CODES.
constexpr const char* kRecordingElevator = R"(#!/bin/sh
echo "$@" >> "$FAKE_ELEVATOR_LOG"
count=$(wc -l < "$FAKE_ELEVATOR_LOG")
set -- $FAKE_STEP_CODES
shift $((count - 1))
exit "${1:-0}"
)";

class ElevatedStepTest : public WinNatTest {
protected:
    void SetUp() override {
        WinNatTest::SetUp();
        directory = environment.root().toStdString() + "/elevator";
        std::filesystem::create_directories(directory);
        ::chmod(environment.root().toUtf8().constData(), 0755);
        ::chmod(directory.c_str(), 0777);
        const std::string elevator = directory + "/pkexec";
        std::ofstream(elevator) << kRecordingElevator;
        ::chmod(elevator.c_str(), 0755);
        environment.setEnvironment(WindowsServiceManager::kElevatorVariable, QByteArray::fromStdString(elevator));
        environment.setEnvironment("FAKE_ELEVATOR_LOG", QByteArray::fromStdString(directory + "/runs"));
    }

    // The real step runner, as an ordinary user so that the elevator is used; other probes are faked.
    std::pair<bool, std::int32_t> installAsOrdinaryUser(bool repair, const char* codes,
                                                        Os::KernelModules modules = Os::KernelModules()) {
        const std::string outcome = directory + "/outcome";
        const pid_t child = ::fork();
        if (child == 0) {
            ::setenv("FAKE_STEP_CODES", codes, 1);
            if (!QuillmereTest::becomeNobody()) ::_exit(2);
            class RealSteps : public WinNat::SystemProbes {
            public:
                using SystemProbes::SystemProbes;
                void pause(std::chrono::milliseconds) override {}
            } system(modules);
            WinNat::CheckResult result;
            result.featuresReady = repair;
            const bool installed = WinNat::installPrerequisites(result, system);
            std::ofstream(outcome) << result.lastErrorCode;
            ::_exit(installed ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        std::int32_t code = 0;
        std::ifstream(outcome) >> code;
        return {WIFEXITED(status) && WEXITSTATUS(status) == 0, code};
    }

    std::vector<std::string> runs() const {
        std::ifstream file(directory + "/runs");
        std::vector<std::string> lines;
        for (std::string line; std::getline(file, line);) lines.push_back(line);
        return lines;
    }

    std::string directory;
};

TEST_F(ElevatedStepTest, StepsRunAsAbsoluteToolsInAnEmptyEnvironmentAndStopAtAFailure) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become an ordinary user";
    const auto [installed, code] = installAsOrdinaryUser(false, "0 1 0");
    EXPECT_FALSE(installed);
    EXPECT_EQ(code, static_cast<std::int32_t>(0x80070001));
    const std::string prefix = "-i PATH=/usr/sbin:/usr/bin:/sbin:/bin /usr/sbin/modprobe -- ";
    const std::vector<std::string> expected{prefix + "nf_tables", prefix + "nft_chain_nat"};
    const auto recorded = runs();
    ASSERT_EQ(recorded.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // The elevator is handed env by its absolute path, then the step.
        EXPECT_NE(recorded[i].find("/env " + expected[i]), std::string::npos) << recorded[i];
    }
}

TEST_F(ElevatedStepTest, RepairStepsResetTheHelpersTablesAndReloadTheModules) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become an ordinary user";
    const auto [installed, code] = installAsOrdinaryUser(true, "0 0 0");
    EXPECT_TRUE(installed);
    EXPECT_EQ(code, 0);
    const auto recorded = runs();
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_NE(recorded[0].find("/usr/sbin/nft add table ip quillmere_nat; delete table ip quillmere_nat"),
              std::string::npos);
    EXPECT_NE(recorded[1].find("/usr/sbin/modprobe -a nf_tables nft_chain_nat nft_masq"), std::string::npos);
    EXPECT_NE(recorded[2].find("/usr/sbin/nft add table ip quillmere_usernat"), std::string::npos);
}

TEST_F(ElevatedStepTest, AModuleThatOnlyARestartCanLoadDoesNotStopTheInstallation) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become an ordinary user";
    // A kernel with loadable modules whose module tree an upgrade replaced with another kernel's; then the
    // running kernel's tree is back and a failure is a failure.
    const std::string kernel = directory + "/kernel";
    std::filesystem::create_directories(kernel + "/lib/0.0.1-newer");
    std::filesystem::create_directories(kernel + "/sys");
    std::ofstream(kernel + "/modules") << "";
    const Os::KernelModules upgraded({kernel + "/modules", kernel + "/sys", kernel + "/lib"});
    const auto [installed, code] = installAsOrdinaryUser(false, "1 1 1", upgraded);
    EXPECT_TRUE(installed);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(runs().size(), 3u);

    std::filesystem::remove(directory + "/runs");
    std::filesystem::create_directories(kernel + "/lib/" + Os::KernelModules::kernelRelease());
    const auto [withoutUpgrade, failure] = installAsOrdinaryUser(false, "1 1 1", upgraded);
    EXPECT_FALSE(withoutUpgrade) << "a plain failure is no restart";
    EXPECT_EQ(runs().size(), 1u);
}

TEST_F(ElevatedStepTest, AStepThatCouldNotStartIsAFailureNotASuccess) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become an ordinary user";
    // env's own answer when it cannot run the tool.
    auto [installed, code] = installAsOrdinaryUser(false, "127");
    EXPECT_FALSE(installed);
    EXPECT_EQ(code, kGeneralFailureCode);

    environment.setEnvironment(WindowsServiceManager::kElevatorVariable, "/nonexistent/pkexec");
    std::tie(installed, code) = installAsOrdinaryUser(false, "0");
    EXPECT_FALSE(installed);
    EXPECT_EQ(code, kGeneralFailureCode);
}

}  // namespace

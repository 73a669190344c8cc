// Kernel module state read from a module list, a sysfs folder and module trees made by the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "Os/KernelModules.h"

namespace {

namespace fs = std::filesystem;

// Points KernelModules at a module list, a sysfs folder and a folder of kernel trees below root.
// SetUp makes only the two folders, so a test that writes no list sees a kernel without loadable
// modules.
class KernelModulesTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("kernel-modules-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(root / "sys");
        fs::create_directories(root / "lib");
        // The order matters: list, sysfs, trees. All three are strings, so a swap would still
        // compile.
        paths = {(root / "modules").string(), (root / "sys").string(), (root / "lib").string()};
    }
    void TearDown() override { fs::remove_all(root); }

    fs::path root;
    Os::KernelModules::Paths paths;
};

TEST_F(KernelModulesTest, LoadedBuiltInAndAbsentModulesAreToldApart) {
    std::ofstream(paths.procModules) << "nf_tables 303104 1 nft_chain_nat, Live 0x0\nnft-masq 16384 0 - Live 0x0\n";
    // This module is missing from the list, so isLoaded has to look in sysfs as well.
    fs::create_directories(root / "sys" / "nf_conntrack");
    const fs::path tree = root / "lib" / Os::KernelModules::kernelRelease();
    fs::create_directories(tree);
    // Entries are paths, matched by the file name without ".ko". The second one begins with
    // nft_masq, so a match on the beginning alone would wrongly report that module as built in.
    std::ofstream(tree / "modules.builtin") << "kernel/net/netfilter/nft_chain_nat.ko\nkernel/net/nft_masq_x.ko\n";
    const Os::KernelModules modules(paths);
    EXPECT_TRUE(modules.supportsLoadableModules());
    EXPECT_TRUE(modules.isLoaded("nf_tables"));
    EXPECT_TRUE(modules.isLoaded("nft_masq")) << "'-' and '_' are the same to the module tools";
    EXPECT_TRUE(modules.isLoaded("nf_conntrack"));
    EXPECT_FALSE(modules.isLoaded("nf_table"));
    // Joined to the sysfs folder this path does exist, so a bare existence check would call it
    // loaded.
    EXPECT_FALSE(modules.isLoaded("../sys"));
    EXPECT_TRUE(modules.isBuiltIn("nft_chain_nat"));
    EXPECT_FALSE(modules.isBuiltIn("nft_masq"));
    EXPECT_FALSE(modules.runningKernelTreeReplaced());
}

TEST_F(KernelModulesTest, ATreeOfAnotherKernelAloneMeansTheRunningOneWasReplaced) {
    const Os::KernelModules modules(paths);
    EXPECT_FALSE(modules.supportsLoadableModules());
    EXPECT_FALSE(modules.runningKernelTreeReplaced()) << "no trees at all (a container) is no upgrade";
    // The same object gives a new answer after this, so the trees are looked up at the call and
    // not in the constructor.
    fs::create_directories(root / "lib" / "0.0.1-older");
    EXPECT_TRUE(modules.runningKernelTreeReplaced());
}

}  // namespace

#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Os/CommandRunner.h"
#include "Os/ICommandRunner.h"

namespace QuillmereTest {

// Runs each command through wrap (for example NetworkNamespaceFixture::inNamespace), so that the class
// under test changes one test host only.
class InNamespaceRunner : public Os::ICommandRunner {
public:
    using Wrap = std::function<std::vector<std::string>(const std::vector<std::string>&)>;
    explicit InNamespaceRunner(Wrap wrap) : wrap_(std::move(wrap)) {}
    Os::CommandResult run(const std::vector<std::string>& argv, const Os::CommandOptions& options) override {
        return Os::CommandRunner::run(wrap_(argv), options);
    }

private:
    Wrap wrap_;
};

}  // namespace QuillmereTest

/*
 * Takes the helper process from its command line to its exit code. Options are parsed first, then
 * SIGPIPE handling, logging and crash handlers are put in place, and only then does helperMain run
 * the service. Rejected options end with code 2 and help with 0, both before logging is set up;
 * otherwise the exit code is helperMain's.
 */
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "Helper/HelperVersion.h"
#include "Helper/IPCListener/Common/HelperMain.h"
#include "Helper/IPCListener/Common/HelperOptions.h"
#include "Os/BrokenPipeSignal.h"
#include "Utils/CoreCrashHandler.h"
#include "Utils/CoreLogger.h"

namespace {

constexpr std::size_t kArgumentLineBytes = 512;

}  // namespace

int main(int argc, char** argv) {
    // The program name in argv[0] is left out, as parse expects.
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    std::string error;
    const auto options = HelperOptions::parse(arguments, error);
    if (!options) {
        std::cerr << "QuillmereHelper: " << error << "\n" << HelperOptions::usage();
        return 2;
    }
    if (options->showHelp) {
        std::cout << HelperOptions::usage();
        return 0;
    }
    // The console may be piped into a reader that goes away; the helper must outlive it and still undo
    // its tunnels' routes and DNS, so console write errors are not fatal.
    if (!Os::BrokenPipeSignal::ignore()) std::cerr << "QuillmereHelper: cannot ignore SIGPIPE" << std::endl;
    CoreLogger::setLogDirectory(options->logDirectory);
    CoreLogger::init(true);
    setCrashVersionInfo(kHelperVersion, kHelperGitHash);
    installCrashHandlers();
    CoreLogger::info(
        std::string("Quillmere Helper process starting. Version: ") + kHelperVersion + " (" + kHelperGitHash + ")",
        __FILE__, __LINE__);
    for (int i = 1; i < argc; ++i) {
        char line[kArgumentLineBytes];
        // snprintf cuts the line at 511 characters plus the terminator; this shortens only the
        // log, since the options were parsed from the full arguments.
        std::snprintf(line, sizeof(line), "Helper arg %d: %s", i, argv[i]);
        CoreLogger::debug(line, __FILE__, __LINE__);
    }
    CoreLogger::info("Delegating to Windows-specific helper implementation", __FILE__, __LINE__);
    const int code = helperMain(*options);
    CoreLogger::info("Helper process exiting with code: " + std::to_string(code), __FILE__, __LINE__);
    CoreLogger::shutdown();
    return code;
}

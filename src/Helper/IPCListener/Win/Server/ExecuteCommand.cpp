/*
 * Turns the command runner's result into a success flag, the captured output and log lines. The
 * joined command line serves only the log; the runner gets the argument vector itself, so quoting
 * here cannot change what is executed.
 */
#include "Helper/IPCListener/Win/Server/ExecuteCommand.h"

#include "Os/CommandRunner.h"
#include "Utils/CoreLogger.h"

namespace {

// For the log only: the arguments as one line, those with blanks or quotes in double quotes.
std::string commandLineForLog(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& argument : argv) {
        if (!line.empty()) line += ' ';
        // An empty argument is quoted too, or it would be invisible in the line.
        if (argument.empty() || argument.find_first_of(" \t\"") != std::string::npos) {
            line += '\'' + argument + '\'';
        } else {
            line += argument;
        }
    }
    return line;
}

}  // namespace

bool executeCommand(const std::vector<std::string>& argv, std::string& output) {
    const std::string commandLine = commandLineForLog(argv);
    CoreLogger::info("executeCommand: starting. command=\"" + commandLine + "\"", __FILE__, __LINE__);
    const Os::CommandResult result = Os::CommandRunner::run(argv);
    if (!result.started) {
        CoreLogger::error("Failed to create process for command: " + commandLine + " (" + result.error + ")", __FILE__,
                          __LINE__);
        // Keeps the caller from reading text left over from an earlier command.
        output.clear();
        return false;
    }
    output = result.output;
    CoreLogger::info("Command output: " + output, __FILE__, __LINE__);
    const std::string outcome =
        result.timedOut || result.signal != 0 ? result.describe() : "exitCode=" + std::to_string(result.exitCode);
    CoreLogger::info("executeCommand: finished. command=\"" + commandLine + "\" " + outcome +
                         " success=" + (result.succeeded() ? "true" : "false"),
                     __FILE__, __LINE__);
    return result.succeeded();
}

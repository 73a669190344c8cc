#pragma once

#include <functional>
#include <string>
#include <vector>

// How network configuration runs a system command: an argument vector in, the interleaved output back,
// true when the command exited with code 0. The helper passes executeCommand; tests pass a recorder.
using CommandExecution = std::function<bool(const std::vector<std::string>& argv, std::string& output)>;

// The arguments joined by blanks, for log lines.
std::string commandText(const std::vector<std::string>& argv);

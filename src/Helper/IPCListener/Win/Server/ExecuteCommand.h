#pragma once

#include <string>
#include <vector>

// Runs a system command from an argument vector (never through a shell) with the command runner's time
// limit and output cap, logs its start, output and outcome, and hands back standard output and standard
// error interleaved. True when it exited with code 0.
bool executeCommand(const std::vector<std::string>& argv, std::string& output);

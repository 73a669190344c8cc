/*
 * Joins arguments without quoting, so one that contains blanks looks like several.
 */
#include "Helper/IPCListener/Win/NetworkConfiguration/CommandExecution.h"

std::string commandText(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& argument : argv) {
        if (!text.empty()) text += ' ';
        text += argument;
    }
    return text;
}

/*
 * Turns nft's printed table into a listing in one pass over the lines. Indentation decides what a
 * line is: depth 0 opens or closes the table, depth 1 starts or ends a member, and deeper lines
 * are rules if a chain is open. Text without a table line gives a listing with exists false.
 */
#include "Os/NftablesTableListing.h"

#include <regex>
#include <sstream>

namespace Os {
namespace {

// nft indents one tab per level: the table's members at depth 1, a chain's rules at depth 2.
std::size_t depthOf(const std::string& line) {
    const auto first = line.find_first_not_of('\t');
    return first == std::string::npos ? line.size() : first;
}

}  // namespace

NftablesTableListing NftablesTableListing::parse(const std::string& listing) {
    static const std::regex kChainLine(R"(^chain (\S+) \{)");
    // "tcp dport 22 accept # handle 7" splits into the text and 7. Nineteen digits at most keep
    // stoull within 64 bits.
    static const std::regex kRuleLine(R"(^(.*?) # handle ([0-9]{1,19})$)");
    static const std::regex kComment(R"re(comment "([^"]*)"$)re");

    NftablesTableListing table;
    std::istringstream lines(listing);
    std::string line;
    std::string chain;
    bool inOtherBlock = false;
    while (std::getline(lines, line)) {
        const std::size_t depth = depthOf(line);
        const std::string body = line.substr(depth);
        if (body.empty()) continue;
        if (depth == 0) {
            if (body.rfind("table ", 0) == 0) table.exists = true;
            continue;
        }
        std::smatch match;
        if (depth == 1) {
            if (body == "}") {
                chain.clear();
                inOtherBlock = false;
            } else if (std::regex_search(body, match, kChainLine)) {
                chain = match[1];
                table.chains.push_back(chain);
            } else {
                table.holdsOtherObjects = true;
                // A one-line member opens no block, so no closing brace is awaited for it.
                inOtherBlock = body.back() == '{' || body.find("{ # handle") != std::string::npos;
            }
            continue;
        }
        // A chain's own type and policy line carries no handle and drops out here.
        if (inOtherBlock || chain.empty() || !std::regex_match(body, match, kRuleLine)) continue;
        Rule rule;
        rule.chain = chain;
        rule.text = match[1];
        rule.handle = std::stoull(match[2]);
        if (std::smatch comment; std::regex_search(rule.text, comment, kComment)) rule.comment = comment[1];
        table.rules.push_back(std::move(rule));
    }
    return table;
}

}  // namespace Os

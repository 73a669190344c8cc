/*
 * Checks the validators for text arguments against tables of accepted and refused input, most rows
 * sitting just inside or just outside a limit. The validators that take UTF-16 text and return a
 * plain yes or no share expectEach. The CIDR normalizer, which also writes a result, and the
 * endpoint checks, which take byte strings, loop over tables of their own. Each loop names the
 * current text in its trace, so a failure points to its row and the remaining rows still run.
 */
#include <gtest/gtest.h>

#include <string>

#include "Helper/IPCListener/Win/Server/ArgumentValidation.h"
#include "Helper/IPCListener/Win/Server/WideText.h"

namespace {

struct TextCase {
    std::u16string text;
    bool accepted;
};

// Takes a plain function pointer, so it fits only checks with exactly this signature.
void expectEach(bool (*check)(const std::u16string&), std::initializer_list<TextCase> cases) {
    for (const auto& testCase : cases) {
        SCOPED_TRACE(toUtf8(testCase.text));
        EXPECT_EQ(check(testCase.text), testCase.accepted);
    }
}

// The prefix is lower case and one to three digits must follow, leading zeros included: 999 passes
// and 1000 does not. The whole text has to match, so one trailing space is enough to refuse it.
TEST(ArgumentValidationTest, InterfaceNames) {
    expectEach(isValidInterfaceName, {{u"utun0", true},
                                      {u"utun007", true},
                                      {u"utun999", true},
                                      {u"utun", false},
                                      {u"utun1000", false},
                                      {u"utunX", false},
                                      {u"eth0", false},
                                      {u"utun1 ", false},
                                      {u"UTUN1", false}});
}

TEST(ArgumentValidationTest, Ipv4Addresses) {
    expectEach(isIpv4Address, {{u"10.0.0.1", true},
                               {u"255.255.255.255", true},
                               {u"10.0.0", false},
                               {u"10.0.0.256", false},
                               {u"", false},
                               {std::u16string(u"10.0.0.1\0", 9), false},
                               {u"10.0.0.1\u0661", false},
                               {u"::1", false}});
}

// The length may be absent, but after a slash it must be a number from 0 to 128, and 0128 is
// refused although its value fits. In the last row a reader stopping at the zero character would
// see just "::".
TEST(ArgumentValidationTest, Ipv6Prefixes) {
    expectEach(isValidIpv6Prefix, {{u"::/0", true},
                                   {u"fd7e:5c09:e1a5::2/128", true},
                                   {u"8000::/1", true},
                                   {u"fd7e::1", true},
                                   {u"::/129", false},
                                   {u"::/0128", false},
                                   {u"::/1a", false},
                                   {u"::/", false},
                                   {u"/64", false},
                                   {u"10.0.0.1/32", false},
                                   {std::u16string(u"::\0/1", 5), false}});
}

TEST(ArgumentValidationTest, HostNames) {
    expectEach(looksLikeHostName, {{u"vpn.example.org", true},
                                   {u"a.b", true},
                                   {u"192.0.2.1", false},
                                   {u"fe80::1", false},
                                   {u"[2001:db8::1]", false},
                                   {u"localhost", false}});
}

// Spaces are dropped, 00 becomes 0 and one dot after the last octet is forgiven, while an empty
// octet in the middle is not. The length is required and runs from 0 to 32.
TEST(ArgumentValidationTest, NormalizesIpv4Cidr) {
    struct Case {
        std::u16string in;
        std::u16string out;  // empty: rejected
    };
    const Case cases[] = {
        {u" 10.0.00.7 / 24 ", u"10.0.0.7/24"},
        {u"1.2.3.4./24", u"1.2.3.4/24"},
        {u"10.8.0.1/0", u"10.8.0.1/0"},
        {u"10.0.0.300/24", u""},
        {u"10.0.0/24", u""},
        {u"10.0.0.1/33", u""},
        {u"10.0.0.1", u""},
        {u"10.0.0.1/", u""},
        {u"10..0.1/24", u""},
        {u"10.0.0.1/-1", u""},
        {u"10.0.0.1/2x", u""},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(toUtf8(testCase.in));
        // A filled start value makes a call that returns true without writing its result fail the
        // comparison below. After a refusal the content is left unchecked.
        std::u16string out = u"untouched";
        EXPECT_EQ(normalizeIpv4Cidr(testCase.in, out), !testCase.out.empty());
        if (!testCase.out.empty()) {
            EXPECT_EQ(out, testCase.out);
        }
    }
}

// The port runs from 1 to 65535, so 0 and 65536 are the nearest refusals. Leading zeros in an
// octet are accepted here.
TEST(ArgumentValidationTest, Ipv4Endpoints) {
    struct Case {
        std::string text;
        bool accepted;
    };
    const Case cases[] = {{"1.2.3.4:5", true},       {"001.2.3.4:65535", true}, {"1.2.3.4:0", false},
                          {"1.2.3:5", false},        {"1.2.3.4:65536", false},  {"1.2.3.4", false},
                          {"1.2.3.4.5:6", false},    {"1.2.3.256:6", false},    {"1.2.3.4:5x", false},
                          {"[2001:db8::1]:5", false}};
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.text);
        EXPECT_EQ(isValidIpv4Endpoint(testCase.text), testCase.accepted);
    }
}

TEST(ArgumentValidationTest, MappedEndpointsAreUnicastAndNotZero) {
    struct Case {
        std::string text;
        bool accepted;
    };
    const Case cases[] = {{"198.51.100.4:40000", true},
                          {"1.0.0.0:1", true},
                          {"223.255.255.255:65535", true},
                          {"255.255.255.255:65535", false},
                          {"0.0.0.0:1", false},
                          {"0.1.2.3:4000", false},
                          {"224.0.0.1:4000", false},
                          {"239.255.255.250:1900", false},
                          {"240.0.0.1:4000", false},
                          {"198.51.100.4:0", false},
                          {"198.51.100.4", false}};
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.text);
        EXPECT_EQ(isUsableMappedEndpoint(testCase.text), testCase.accepted);
    }
}

}  // namespace

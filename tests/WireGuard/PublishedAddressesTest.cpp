// Which addresses a server announces: flags decoded from kernel address messages, real addresses made in a
// namespace, and the selection and summary over the cases that matter.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>
#include <map>

#include "WireGuard/InterfaceAddressReader.h"
#include "WireGuard/NetworkAddressManager.h"
#include "WireGuard/PublishedAddresses.h"
#include "support/NetworkNamespaceFixture.h"

namespace {

using WireGuard::InterfaceAddressReader;
using WireGuard::PublishedAddresses;
using Interface = PublishedAddresses::InterfaceAddresses;
using Info = PublishedAddresses::AddressInfo;

// A colon selects IPv6 and 16 bytes, otherwise IPv4 and 4 bytes, in network order. Text that does
// not parse fails the expectation, but the function still returns a vector of that size.
std::vector<std::uint8_t> bytesOf(const std::string& text) {
    const bool six = text.find(':') != std::string::npos;
    std::vector<std::uint8_t> bytes(six ? 16 : 4);
    EXPECT_EQ(::inet_pton(six ? AF_INET6 : AF_INET, text.c_str(), bytes.data()), 1) << text;
    return bytes;
}

void appendAttribute(std::vector<std::uint8_t>& message, std::uint16_t type, const void* value, std::size_t size) {
    // The length field counts the attribute header and the value without padding, while the
    // message grows by the padded size, so the next attribute starts aligned. A 16-byte address
    // gives 20 for both.
    rtattr header{static_cast<unsigned short>(RTA_LENGTH(size)), type};
    // The old size has to be taken before the resize, as it is the offset of the new attribute.
    // The resize fills any padding with zeros.
    const std::size_t at = message.size();
    message.resize(at + RTA_SPACE(size));
    std::memcpy(message.data() + at, &header, sizeof header);
    std::memcpy(message.data() + at + RTA_LENGTH(0), value, size);
}

// An RTM_NEWADDR message as the kernel sends it for one IPv6 address.
std::vector<std::uint8_t> addressMessage(std::uint8_t flags8, std::optional<std::uint32_t> flags32,
                                         std::uint32_t preferred) {
    // Space for both headers is reserved first, so the attributes follow at the right offset: 16
    // bytes of netlink header plus 8 of address body put the first attribute at 24.
    std::vector<std::uint8_t> message(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifaddrmsg)));
    ifaddrmsg body{AF_INET6, 64, flags8, RT_SCOPE_UNIVERSE, 7};
    std::memcpy(message.data() + NLMSG_HDRLEN, &body, sizeof body);
    const auto address = bytesOf("2001:db8::7");
    appendAttribute(message, IFA_ADDRESS, address.data(), address.size());
    // An absent attribute and one holding zero are different inputs: with nullopt the header's
    // byte decides, with 0u the attribute overrides it and clears the flag.
    if (flags32) appendAttribute(message, IFA_FLAGS, &*flags32, sizeof *flags32);
    // The first field is the preferred lifetime under test. The second, the valid lifetime, is set
    // to infinite, so the address itself never counts as expired.
    ifa_cacheinfo cache{preferred, 0xFFFFFFFFu, 0, 0};
    appendAttribute(message, IFA_CACHEINFO, &cache, sizeof cache);
    // The netlink header is written last because it carries the total length, known only after all
    // attributes are appended. Without the 32-bit flags that is 24 + 20 + 20 = 64 bytes, with them
    // 72.
    nlmsghdr header{static_cast<std::uint32_t>(message.size()), RTM_NEWADDR, 0, 1, 0};
    std::memcpy(message.data(), &header, sizeof header);
    return message;
}

TEST(PublishedAddressesFlags, KernelAddressFlagsDecodeToTemporaryDeprecatedAndUsable) {
    struct Case {
        const char* name;
        std::uint8_t flags8;
        std::optional<std::uint32_t> flags32;
        std::uint32_t preferred;
        bool temporary, deprecated, usable;
    };
    // Deprecation has two sources, the flag or a preferred lifetime of zero, and either one leaves
    // the address usable. Tentative and failed duplicate detection are what make it unusable.
    const Case cases[] = {
        {"stable", IFA_F_PERMANENT, std::nullopt, 0xFFFFFFFFu, false, false, true},
        {"temporary", IFA_F_TEMPORARY, std::nullopt, 3600, true, false, true},
        {"deprecated flag", IFA_F_DEPRECATED, std::nullopt, 3600, false, true, true},
        {"preferred lifetime over", 0, std::nullopt, 0, false, true, true},
        {"tentative", IFA_F_TENTATIVE, std::nullopt, 3600, false, false, false},
        {"duplicate found", IFA_F_DADFAILED | IFA_F_TENTATIVE, std::nullopt, 3600, false, false, false},
        // The 32-bit attribute carries the flags that do not fit the header's byte, and wins over it.
        {"32-bit flags", 0, IFA_F_TEMPORARY | IFA_F_MANAGETEMPADDR, 3600, true, false, true},
        {"32-bit flags win", IFA_F_TENTATIVE, 0u, 3600, false, false, true},
    };
    for (const auto& c : cases) {
        const auto message = addressMessage(c.flags8, c.flags32, c.preferred);
        const auto events = WireGuard::parseRouteNetlinkDatagram(message.data(), message.size());
        // An assertion rather than an expectation, because the next step indexes the first event.
        ASSERT_EQ(events.size(), 1u) << c.name;
        const auto info = InterfaceAddressReader::addressInfo(events[0]);
        EXPECT_EQ(PublishedAddresses::text(info.address), "2001:db8::7") << c.name;
        EXPECT_EQ(info.temporary, c.temporary) << c.name;
        EXPECT_EQ(info.deprecated, c.deprecated) << c.name;
        EXPECT_EQ(info.usable, c.usable) << c.name;
    }
}

// The defaults describe a stable, current, usable address, so a row spells out only what deviates
// from that.
Info address(const std::string& text, bool temporary = false, bool deprecated = false, bool usable = true) {
    return Info{bytesOf(text), temporary, deprecated, usable};
}

TEST(PublishedAddressesSelection, PublishesIpv4AndStableOrFallbackIpv6AndDescribesTheRest) {
    struct Case {
        const char* name;
        Interface interface;
        std::vector<std::string> published;
        std::string summary;
    };
    // The expected lists are ordered like the input. A temporary IPv6 address is published only
    // when no stable one can be, and on a tunnel interface global IPv6 is withheld while IPv4
    // still goes out. The summary covers global IPv6 only, so IPv4 and link-local addresses leave
    // it empty.
    const Case cases[] = {
        {"IPv4 and link-local only", {"eth0", false, {address("192.168.1.5"), address("fe80::1"), address("169.254.0.9")}},
         {"192.168.1.5", "169.254.0.9"}, ""},
        {"stable beside temporary", {"eth0", false, {address("2001:db8::2", true), address("2001:db8::1")}},
         {"2001:db8::1"}, "eth0: 2001:db8::2 left out (temporary), 2001:db8::1 published"},
        {"temporary alone", {"eth0", false, {address("2001:db8::2", true)}},
         {"2001:db8::2"}, "eth0: 2001:db8::2 published (temporary, no stable address)"},
        {"tunnel", {"wg0", true, {address("10.0.0.1"), address("2001:db8::1")}},
         {"10.0.0.1"}, "wg0: 2001:db8::1 left out (tunnel)"},
        {"deprecated and tentative never, not even as fallback",
         {"eth0", false, {address("2001:db8::3", true, true), address("2001:db8::4", true, false, false),
                          address("2001:db8::5", false, false, false)}},
         {}, "eth0: 2001:db8::3 left out (temporary, deprecated), 2001:db8::4 left out (temporary, not usable), "
             "2001:db8::5 left out (not usable)"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> published;
        for (const auto& [name, text] : PublishedAddresses::select({c.interface})) {
            EXPECT_EQ(name, c.interface.name) << c.name;
            published.push_back(text);
        }
        EXPECT_EQ(published, c.published) << c.name;
        EXPECT_EQ(PublishedAddresses::describeGlobalIPv6({c.interface}), c.summary) << c.name;
    }
    // Two interfaces check what the single-interface rows cannot: the parts are joined with a
    // semicolon and keep the input order.
    const std::vector<Interface> two{{"a", false, {address("2001:db8::a")}}, {"b", false, {address("2001:db8::b")}}};
    EXPECT_EQ(PublishedAddresses::describeGlobalIPv6(two), "a: 2001:db8::a published; b: 2001:db8::b published");
}

// The empty subclass gives these tests a suite name of their own while reusing the fixture's
// namespace helpers.
class PublishedAddressesNamespaceTest : public QuillmereTest::NetworkNamespaceFixture {};

TEST_F(PublishedAddressesNamespaceTest, RealAddressesCarryTheKernelsFlagsAndOnlyStableOnesArePublished) {
    const auto host = addNamespace();
    const auto other = addNamespace();
    connect(host, "lan0", "10.63.0.2/24", other, "lan1", "10.63.0.1/24");
    // With nodad the kernel skips duplicate address detection, so the address is usable at once
    // and the test needs no waiting.
    runOk(host, {"ip", "-6", "addr", "add", "2001:db8:63::1/64", "dev", "lan0", "nodad"});
    // A preferred lifetime of zero makes the address deprecated from the start, though it stays
    // assigned.
    runOk(host, {"ip", "-6", "addr", "add", "2001:db8:63::2/64", "dev", "lan0", "nodad", "preferred_lft", "0"});
    // With the far end down there is no carrier, so duplicate address detection cannot finish.
    runOk(other, {"ip", "link", "set", "lan1", "down"});
    // Added without nodad, this address stays tentative and must be read as not usable.
    runOk(host, {"ip", "-6", "addr", "add", "2001:db8:63::3/64", "dev", "lan0"});

    // The results are declared outside the lambda, so only the reading happens in the namespace
    // and the checks run after it.
    std::vector<Interface> interfaces;
    std::vector<std::pair<std::string, std::string>> published;
    WireGuard::NetworkAddressManager manager;
    runInNamespace(host, [&] {
        interfaces = InterfaceAddressReader::read();
        published = manager.getGlobalIPv6Addresses();
    });
    ASSERT_EQ(interfaces.size(), 1u);  // loopback left out
    EXPECT_EQ(interfaces[0].name, "lan0");
    std::map<std::string, Info> byText;
    for (const auto& info : interfaces[0].addresses) byText[PublishedAddresses::text(info.address)] = info;
    // The map's index operator would insert a default entry for a missing address, so presence is
    // asserted before the flags are looked at.
    ASSERT_EQ(byText.count("2001:db8:63::1"), 1u);
    EXPECT_TRUE(byText["2001:db8:63::1"].usable);
    EXPECT_FALSE(byText["2001:db8:63::1"].deprecated);
    EXPECT_TRUE(byText["2001:db8:63::2"].deprecated);
    EXPECT_FALSE(byText["2001:db8:63::3"].usable);
    // Despite the getter's name the IPv4 address is expected too, ahead of the IPv6 one. The
    // deprecated and the tentative address are both absent.
    const std::vector<std::pair<std::string, std::string>> expected{{"lan0", "10.63.0.2"}, {"lan0", "2001:db8:63::1"}};
    EXPECT_EQ(published, expected);
}

}  // namespace

/*
 * Checks which compression offer a server settles on and which browser origins it lets in. Header
 * text is parsed into offers and handed to the accept callbacks, while two factories are asked for
 * their own defaults through the same callbacks a handshake would use. The origin cases fill a
 * connection config by hand and call the check directly, so each rule is tested apart from the
 * rest of a connection.
 */
#include <corvane/compression.hpp>
#include <corvane/server_factory.hpp>

#include "websocket/transport/connection_config.hpp"
#include "websocket/transport/offers.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(Compression, AcceptTakesTheFirstPermessageDeflateOffer) {
    struct Case {
        const char* header;
        std::optional<std::string> accepted;  // the accepted offer's text
    };
    // In the fourth row x-other is passed over, and the earlier permessage-deflate wins with its
    // parameter although a plainer one follows. In the last row the name matches whatever its
    // case, yet the text keeps the spelling of the header.
    const Case cases[] = {
        {"", std::nullopt},
        {"x-webkit-deflate-frame", std::nullopt},
        {"permessage-deflate; client_max_window_bits", "permessage-deflate; client_max_window_bits"},
        {"x-other; a=1, permessage-deflate; server_max_window_bits=10, permessage-deflate",
         "permessage-deflate; server_max_window_bits=10"},
        {"Permessage-Deflate; server_no_context_takeover", "Permessage-Deflate; server_no_context_takeover"},
    };
    for (const auto& c : cases) {
        auto offers = detail::parse_offers(c.header);
        // Both callbacks must give the same answer for the same offers. The braced list compiles
        // only while the two have the same type.
        for (auto* pick : {&accept, &accept_offer}) {
            auto result = pick(offers);
            // Stops on a mismatch, so that a result further down implies an expected text and
            // c.accepted can be dereferenced.
            ASSERT_EQ(result.has_value(), c.accepted.has_value()) << c.header;
            if (result) {
                EXPECT_EQ(result->offer.text(), *c.accepted) << c.header;
            }
        }
    }
}

TEST(Compression, SafariFactoryOffersAndAcceptsOnlyPermessageDeflate) {
    SafariEnabledServerFactory factory("ws://127.0.0.1:1");
    auto offers = factory.get_compression_offers();
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0].text(), "permessage-deflate");
    EXPECT_TRUE(factory.accept_compression_offer(offers[0]).has_value());
    EXPECT_FALSE(factory.accept_compression_offer(CompressionOffer{"x-webkit-deflate-frame", {}}).has_value());
}

TEST(Compression, PlainFactoryAcceptsNoCompressionByDefault) {
    WebSocketServerFactory factory("ws://127.0.0.1:1");
    // The option holds a callback even by default; declining is that callback's empty answer, not
    // a missing callback.
    const auto& accept_cb = *factory.protocol_options().perMessageCompressionAccept;
    EXPECT_FALSE(accept_cb({CompressionOffer::permessage_deflate()}).has_value());
}

TEST(OriginCheck, FollowsTheListAndTheNullOriginSwitch) {
    struct Case {
        std::vector<std::string> allowed;
        bool allow_null;
        bool has_origin;
        std::string origin;
        bool expected;
    };
    // The star admits the origin "null" only while the switch is on. A wildcard host needs
    // something in front of the dot, so a.good.example matches and good.example does not, and a
    // listed origin must match to its end, which rules out good.example.evil.
    const Case cases[] = {
        {{"*"}, true, true, "https://anything.example", true},
        {{"*"}, true, true, "null", true},
        {{"*"}, false, true, "null", false},
        {{"https://good.example"}, false, true, "https://good.example", true},
        {{"https://good.example"}, false, true, "HTTPS://GOOD.example", true},
        {{"https://good.example"}, false, true, "https://evil.example", false},
        {{"https://good.example"}, false, true, "https://good.example.evil", false},
        {{"https://*.good.example"}, false, true, "https://a.good.example", true},
        {{"https://*.good.example"}, false, true, "https://good.example", false},
        {{"https://good.example"}, false, false, "", true},  // not a browser: no Origin header
    };
    for (const auto& c : cases) {
        detail::ConnectionConfig config;
        config.allowed_origins = c.allowed;
        config.allow_null_origin = c.allow_null;
        EXPECT_EQ(detail::origin_allowed(config, c.has_origin, c.origin), c.expected) << c.origin;
    }
}

}  // namespace
}  // namespace corvane

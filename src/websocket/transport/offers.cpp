/*
 * Turns the header's text into a list of offers whose strings are copies, so the result does not
 * depend on `header` staying alive.
 */
#include "websocket/transport/offers.hpp"

#include <boost/beast/http/rfc7230.hpp>

namespace corvane::detail {

std::vector<CompressionOffer> parse_offers(std::string_view header) {
    std::vector<CompressionOffer> offers;
    for (const auto& ext : boost::beast::http::ext_list(header)) {
        CompressionOffer offer;
        offer.extension = std::string(ext.first);
        // A parameter without a value, as in "permessage-deflate; client_max_window_bits", gets an
        // empty second string.
        for (const auto& param : ext.second) offer.params.emplace_back(std::string(param.first), std::string(param.second));
        offers.push_back(std::move(offer));
    }
    return offers;
}

}  // namespace corvane::detail

#pragma once
// The client's extension offers, read from the Sec-WebSocket-Extensions header of its upgrade
// request.

#include <corvane/compression.hpp>

#include <string_view>
#include <vector>

namespace corvane::detail {

/// Every offer in `header`, in the order given; an unreadable header yields none.
std::vector<CompressionOffer> parse_offers(std::string_view header);

}  // namespace corvane::detail

#pragma once
/// \file
/// How the server answers a browser's offer of per-message compression (permessage-deflate,
/// RFC 7692). `run` installs `accept` for plain connections; `run_ssl` installs none, so TLS
/// connections are not compressed.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane {

/// One extension offer of the client's opening handshake (one entry of its
/// Sec-WebSocket-Extensions header), with its parameters in the order given.
struct CompressionOffer {
    /// The extension's name, e.g. "permessage-deflate".
    std::string extension;
    /// Parameter names and values; the value is empty for a parameter given without one.
    std::vector<std::pair<std::string, std::string>> params;

    /// True for an offer of permessage-deflate (the name compares without regard to case).
    bool is_permessage_deflate() const;
    /// A permessage-deflate offer with the WebSocket layer's default settings (no parameters).
    static CompressionOffer permessage_deflate();
    /// The offer as it is written in a Sec-WebSocket-Extensions header.
    std::string text() const;
};

/// The acceptance of one permessage-deflate offer. It is made from the offer alone: the
/// WebSocket layer's defaults apply to everything the offer leaves open.
struct CompressionAccept {
    CompressionOffer offer;
};

/// Picks the offer to accept, or none for no compression.
using CompressionAcceptor = std::function<std::optional<CompressionAccept>(const std::vector<CompressionOffer>& offers)>;

/// Accepts the first permessage-deflate offer; offers of other extensions are skipped. None
/// when there is no such offer.
std::optional<CompressionAccept> accept(const std::vector<CompressionOffer>& offers);

/// The same as `accept`.
std::optional<CompressionAccept> accept_offer(const std::vector<CompressionOffer>& offers);

}  // namespace corvane

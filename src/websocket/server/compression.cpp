/*
 * Recognises, prints and picks compression offers. Selection goes by list order: the first
 * permessage-deflate offer, matched without regard to case, is accepted with its parameters, and
 * nullopt means none matched or the list was empty.
 */
#include <corvane/compression.hpp>

#include <boost/algorithm/string/predicate.hpp>

namespace corvane {

bool CompressionOffer::is_permessage_deflate() const { return boost::iequals(extension, "permessage-deflate"); }

CompressionOffer CompressionOffer::permessage_deflate() { return CompressionOffer{"permessage-deflate", {}}; }

std::string CompressionOffer::text() const {
    std::string out = extension;
    for (const auto& [name, value] : params) {
        out += "; " + name;
        // A parameter without a value is written as its bare name.
        if (!value.empty()) out += "=" + value;
    }
    return out;
}

std::optional<CompressionAccept> accept(const std::vector<CompressionOffer>& offers) {
    for (const auto& offer : offers)
        if (offer.is_permessage_deflate()) return CompressionAccept{offer};
    return std::nullopt;
}

std::optional<CompressionAccept> accept_offer(const std::vector<CompressionOffer>& offers) { return accept(offers); }

}  // namespace corvane

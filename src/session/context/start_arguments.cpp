/*
 * Turns the two texts given to a session start into typed parts: unusable expiry text yields none
 * instead of an exception, and peer text is cut at its colons.
 */
#include "session/context/start_arguments.hpp"

#include <chrono>
#include <regex>
#include <string>
#include <vector>

namespace corvane::detail {

SessionStorageBackend::Expiry parse_session_expiry(std::string_view text) {
    // Year in four digits; the other fields in one or two, as strptime reads them.
    static const std::regex form(R"((\d{4})-(\d{1,2})-(\d{1,2}) (\d{1,2}):(\d{1,2}):(\d{1,2}))");
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_match(text.begin(), text.end(), m, form)) return std::nullopt;
    // The pattern allows at most four digits, so stoi cannot fail here.
    auto field = [&](int i) { return std::stoi(m[i].str()); };
    dbtidy::DateTime t{field(1), field(2), field(3), field(4), field(5), field(6), 0};
    using namespace std::chrono;
    // Catches impossible dates that fit the pattern, such as 2023-02-29.
    if (!year_month_day(year(t.year), month(static_cast<unsigned>(t.month)), day(static_cast<unsigned>(t.day))).ok())
        return std::nullopt;
    if (t.hour > 23 || t.minute > 59 || t.second > 59) return std::nullopt;
    return t;
}

PeerPieces split_peer(std::string_view peer) {
    std::vector<std::string> pieces;
    for (std::size_t from = 0;;) {
        auto colon = peer.find(':', from);
        // After a trailing colon, from equals the size and substr gives an empty piece: "tcp4:"
        // yields "tcp4" and "".
        pieces.emplace_back(peer.substr(from, colon == std::string_view::npos ? colon : colon - from));
        if (colon == std::string_view::npos) break;
        from = colon + 1;
    }
    if (pieces.size() >= 3) return {pieces[0], pieces[1], pieces[2]};
    if (pieces.size() == 2) return {pieces[0], pieces[1], std::nullopt};
    return {std::nullopt, pieces[0], std::nullopt};
}

}  // namespace corvane::detail

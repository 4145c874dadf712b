#include "session/mail/imap_client.hpp"

#include <corvane/email.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <regex>
#include <sstream>

namespace corvane::detail::mail {

namespace {

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

// The size of the literal announced at the end of `line` ("... {42}"), or npos.
std::size_t literal_size(const std::string& line) {
    if (line.size() < 3 || line.back() != '}') return std::string::npos;
    auto open = line.rfind('{');
    if (open == std::string::npos) return std::string::npos;
    std::size_t n = 0;
    // The number must fill the braces completely: {42} gives 42, while {}, {42+} and a number too
    // big for size_t all give npos, so the line counts as having no literal.
    auto [end, ec] = std::from_chars(line.data() + open + 1, line.data() + line.size() - 1, n);
    if (ec != std::errc() || end != line.data() + line.size() - 1) return std::string::npos;
    return n;
}

}  // namespace

std::string imap_quoted(const std::string& what, const std::string& text) {
    std::string out = "\"";
    // Reading as unsigned char makes octets from 0x80 up compare as such, even where plain char is
    // signed.
    for (unsigned char c : text) {
        if (c == '\r' || c == '\n' || c == '\0' || c >= 0x80)
            throw ValueError(what + " must be ASCII without CR, LF or NUL characters");
        if (c == '"' || c == '\\') out += '\\';
        out += static_cast<char>(c);
    }
    return out + "\"";
}

void check_message_set(const std::string& set) {
    static const std::regex pattern(R"(((\*|[1-9][0-9]*)(:(\*|[1-9][0-9]*))?)(,(\*|[1-9][0-9]*)(:(\*|[1-9][0-9]*))?)*)");
    // The length is tested first, so the regex never runs on more than 1000 characters. Zero is
    // refused, as are empty items such as "1,,2".
    if (set.size() > 1000 || !std::regex_match(set, pattern))
        throw ValueError("not a message number or message set: the text is not a sequence set");
}

ImapClient::ImapClient(Timeouts timeouts) : connection_(timeouts) {}

void ImapClient::connect(const std::string& host, unsigned short port) {
    // Kept for starttls(), which checks the certificate against this name.
    host_ = host;
    connection_.connect(host, port);
    ImapResponse greeting = read_response();
    if (greeting.text.rfind("* OK", 0) != 0 && greeting.text.rfind("* PREAUTH", 0) != 0) {
        connection_.close();
        throw IMAPError("unexpected greeting from the IMAP server");
    }
    learn_capabilities(greeting.text);
    if (capabilities_.empty()) ask_capabilities();
}

// Reads one response line and the literals it announces, up to the line's real end.
ImapResponse ImapClient::read_response() {
    // A literal interrupts a line, and the response goes on after it. For "* 1 FETCH (RFC822 {5}",
    // five octets and then ")", the text becomes "* 1 FETCH (RFC822 {5})" with one literal. The
    // loop ends at the first line that announces no literal.
    ImapResponse response;
    for (;;) {
        std::string line = connection_.read_line();
        response.text += line;
        std::size_t n = literal_size(line);
        if (n == std::string::npos) return response;
        // Tested before read_exact(), so an announced size over the limit is never read or
        // buffered.
        if (n > max_literal_size) {
            connection_.close();
            throw IMAPError("literal too large");
        }
        response.literals.push_back(connection_.read_exact(n));
    }
}

std::vector<ImapResponse> ImapClient::command(const std::string& line) {
    std::ostringstream tag;
    tag << 'A' << ++tag_;
    connection_.write(tag.str() + " " + line + "\r\n");
    std::string verb = line.substr(0, line.find(' '));
    std::vector<ImapResponse> untagged;
    for (;;) {
        ImapResponse r = read_response();
        if (r.text.rfind(tag.str() + " ", 0) != 0) {
            // A BYE is the normal untagged answer to LOGOUT; after any other command it means the
            // server is leaving, and no tagged line can be expected.
            if (r.text.rfind("* BYE", 0) == 0 && verb != "LOGOUT") {
                connection_.close();
                throw IMAPError("the server closed the connection: " + r.text);
            }
            untagged.push_back(std::move(r));
            continue;
        }
        std::string status = upper(r.text.substr(tag.str().size() + 1, 3));
        if (status == "BAD") throw IMAPError(verb + " command error: " + r.text.substr(tag.str().size() + 1));
        if (status == "NO" && (verb == "LOGIN" || verb == "STARTTLS"))
            throw IMAPError(verb + " command error: " + r.text.substr(tag.str().size() + 1));
        learn_capabilities(r.text);
        return untagged;
    }
}

// Capabilities from a "[CAPABILITY ...]" response code or a "* CAPABILITY ..." line.
void ImapClient::learn_capabilities(const std::string& text) {
    std::string up = upper(text);
    auto at = up.find("CAPABILITY ");
    if (at == std::string::npos) return;
    auto end = up.find(']', at);
    // The 11 is the length of "CAPABILITY ". In "* OK [CAPABILITY IMAP4REV1 STARTTLS] ready" the
    // word is at 6 and the bracket at 35, so 18 characters from 17 on are split. Without a bracket
    // the rest of the line is taken.
    std::istringstream words(up.substr(at + 11, end == std::string::npos ? std::string::npos : end - at - 11));
    // The new list replaces the old one instead of adding to it, so a capability the server has
    // withdrawn disappears.
    capabilities_.clear();
    for (std::string w; words >> w;) capabilities_.insert(w);
}

void ImapClient::ask_capabilities() {
    for (const auto& r : command("CAPABILITY")) learn_capabilities(r.text);
}

void ImapClient::starttls() {
    command("STARTTLS");
    connection_.start_tls(host_);
    // RFC 3501 6.2.1: capabilities learnt before TLS no longer hold.
    capabilities_.clear();
    ask_capabilities();
}

void ImapClient::login(const std::string& user, const std::string& password) {
    // A server on this machine (the default "localhost") is spoken to in the clear: such
    // servers usually have a certificate no client can verify.
    if (!connection_.secured() && capabilities_.count("STARTTLS") && !connection_.peer_is_loopback()) starttls();
    if (!connection_.secured() && !connection_.peer_is_loopback())
        throw InsecureLoginError("refusing to send credentials over an unencrypted connection");
    if (capabilities_.count("LOGINDISABLED")) throw IMAPError("LOGIN is disabled by the server");
    command("LOGIN " + imap_quoted("user", user) + " " + imap_quoted("password", password));
}

void ImapClient::select(const std::string& folder) { command("SELECT " + imap_quoted("folder", folder)); }

std::string ImapClient::fetch_rfc822(const std::string& set) {
    // The set goes into the command unquoted, so this check is what keeps other text out of the
    // line.
    check_message_set(set);
    // Other untagged data, such as "* 5 EXISTS", may come in between and is skipped. If the set
    // names several messages, all are read but only the first is returned.
    for (auto& r : command("FETCH " + set + " (RFC822)"))
        if (!r.literals.empty() && upper(r.text).find(" FETCH ") != std::string::npos)
            return std::move(r.literals.front());
    throw IMAPError("the FETCH answer holds no message");
}

void ImapClient::close_folder() { command("CLOSE"); }

void ImapClient::logout() {
    command("LOGOUT");
    connection_.close();
}

}  // namespace corvane::detail::mail

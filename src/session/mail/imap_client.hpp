#pragma once
// A small IMAP4rev1 client (RFC 3501): just what fetching one message needs (LOGIN, SELECT,
// FETCH, CLOSE, LOGOUT), with STARTTLS used whenever the server offers it. It refuses to log
// in over an unencrypted connection unless the server is on a loopback address, quotes
// mailbox names and accepts only well-formed message sets.

#include "session/mail/mail_connection.hpp"

#include <cstddef>
#include <set>
#include <string>
#include <vector>

namespace corvane::detail::mail {

/// The IMAP4 default port.
inline constexpr unsigned short imap_default_port = 143;
/// Largest literal (a message) the client accepts.
inline constexpr std::size_t max_literal_size = 64 * 1024 * 1024;

/// `text` as an IMAP quoted string. Throws ValueError on CR, LF, NUL and non-ASCII octets,
/// which a quoted string cannot carry.
std::string imap_quoted(const std::string& what, const std::string& text);

/// Throws ValueError unless `set` is an IMAP sequence set ("3", "1:4", "2,5:*").
void check_message_set(const std::string& set);

/// One untagged response: its text with literals replaced by their "{n}" markers, and the
/// literals in order.
struct ImapResponse {
    std::string text;
    std::vector<std::string> literals;
};

class ImapClient {
public:
    explicit ImapClient(Timeouts timeouts = {});

    /// Connects, reads the greeting and learns the capabilities.
    void connect(const std::string& host, unsigned short port);
    /// STARTTLS first when offered; LOGIN.
    void login(const std::string& user, const std::string& password);
    /// SELECT (read-write). Its answer is not examined beyond a BAD.
    void select(const std::string& folder);
    /// FETCH `set` (RFC822); the first message literal of the answer. Throws IMAPError when
    /// the answer holds none.
    std::string fetch_rfc822(const std::string& set);
    void close_folder();
    void logout();

private:
    std::vector<ImapResponse> command(const std::string& line);
    ImapResponse read_response();
    void starttls();
    void learn_capabilities(const std::string& text);
    void ask_capabilities();

    MailConnection connection_;
    std::string host_;
    std::set<std::string> capabilities_;
    unsigned tag_ = 0;
};

}  // namespace corvane::detail::mail

#pragma once
// A small SMTP client (RFC 5321) with STARTTLS (RFC 3207), implicit TLS (RFC 8314) and
// AUTH PLAIN / LOGIN (RFC 4954). Each step is one call, so the mail operations decide the
// exact exchange (EHLO again after STARTTLS, QUIT or not). It refuses to log in over an
// unencrypted connection unless the server is on a loopback address.

#include "session/mail/mail_connection.hpp"

#include <set>
#include <string>
#include <vector>

namespace corvane::detail::mail {

/// The SMTP default port, used when no port is configured.
inline constexpr unsigned short smtp_default_port = 25;

struct SmtpReply {
    int code = 0;
    std::string text;  ///< the lines' texts joined by "\n"
};

class SmtpClient {
public:
    explicit SmtpClient(Timeouts timeouts = {});

    /// Connects and reads the greeting; with `implicit_tls` the TLS handshake comes first.
    void connect(const std::string& host, unsigned short port, bool implicit_tls);
    void ehlo();
    /// STARTTLS and the handshake; the extensions are forgotten until the next EHLO.
    void starttls();
    /// EHLO (when not yet greeted over this channel), then AUTH.
    void login(const std::string& user, const std::string& password);
    /// MAIL, RCPT for each recipient, DATA with the message made transparent.
    void sendmail(const std::string& from, const std::vector<std::string>& to,
                  const std::string& message);
    /// QUIT, then close. Throws SMTPServerDisconnected when the connection is already gone.
    void quit();
    void close() noexcept { connection_.close(); }

    bool offers(const std::string& extension) const { return extensions_.count(extension) > 0; }
    bool secured() const { return connection_.secured(); }
    bool peer_is_loopback() const { return connection_.peer_is_loopback(); }

private:
    SmtpReply command(const std::string& line);
    SmtpReply read_reply();
    void ehlo_if_needed();
    void authenticate(const std::string& user, const std::string& password);

    MailConnection connection_;
    std::string host_;
    std::set<std::string> extensions_;       ///< upper-case keywords of the last EHLO
    std::vector<std::string> auth_methods_;  ///< from the AUTH extension line
    bool greeted_ = false;
};

/// The address to put in MAIL FROM / RCPT TO: the part in angle brackets of
/// "Name <addr>", else the text itself. Throws ValueError on CR, LF or NUL, and on anything
/// after the address (a blank, an angle bracket, text after the closing one), which would
/// add parameters of the caller's own to the command.
std::string envelope_address(const std::string& address);

/// `message` with CRLF line endings, leading dots doubled and a final CRLF (RFC 5321 4.5.2).
std::string transparent_data(const std::string& message);

}  // namespace corvane::detail::mail

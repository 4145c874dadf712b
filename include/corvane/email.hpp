#pragma once
/// \file
/// Mail: sending over SMTP, fetching one message over IMAP and forwarding it.
///
/// Every operation blocks the calling thread for its whole exchange and uses a connection of
/// its own, so one `Email` may serve several threads at once. Certificates are always
/// verified, chain and host name, against OpenSSL's default trust store (which honours
/// SSL_CERT_FILE and SSL_CERT_DIR). Credentials never travel unencrypted: STARTTLS is used
/// whenever the server offers it, and a login without TLS is refused unless the server is on
/// a loopback address. `sendmail` and `receive` speak in the clear to a server on a loopback
/// address (the default "localhost"), whose certificate is usually one no client can verify.
/// Connecting and every exchange have time limits.

#include <corvane/errors.hpp>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

/// A failure of the mail client itself: connecting, a lost connection, a time limit.
class MailError : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "MailError"; }
};

#define CORVANE_MAIL_ERROR_KIND(Name, Base)                              \
    class Name : public Base {                                           \
    public:                                                              \
        using Base::Base;                                                \
        const char* kind() const noexcept override { return #Name; }     \
    }

/// The TLS handshake or the certificate check failed.
CORVANE_MAIL_ERROR_KIND(TLSError, MailError);
/// Connecting or an exchange took longer than its time limit.
CORVANE_MAIL_ERROR_KIND(MailTimeoutError, MailError);
/// A login was refused by the client because the connection is not encrypted.
CORVANE_MAIL_ERROR_KIND(InsecureLoginError, MailError);
/// The SMTP server refused a command, or the exchange broke off.
CORVANE_MAIL_ERROR_KIND(SMTPError, MailError);
/// The SMTP server refused the login.
CORVANE_MAIL_ERROR_KIND(SMTPAuthenticationError, SMTPError);
/// The SMTP server lacks an extension the operation needs (STARTTLS, AUTH).
CORVANE_MAIL_ERROR_KIND(SMTPNotSupportedError, SMTPError);
/// The SMTP connection is gone.
CORVANE_MAIL_ERROR_KIND(SMTPServerDisconnected, SMTPError);
/// The IMAP server refused a command or answered something the client cannot read.
CORVANE_MAIL_ERROR_KIND(IMAPError, MailError);

#undef CORVANE_MAIL_ERROR_KIND

/// One or several addresses: a single address text counts as a list of that one address.
class AddressList {
public:
    AddressList(std::string address) : addresses_{std::move(address)} {}
    AddressList(const char* address) : addresses_{std::string(address)} {}
    AddressList(std::vector<std::string> addresses) : addresses_(std::move(addresses)) {}
    AddressList(std::initializer_list<std::string> addresses) : addresses_(addresses) {}

    const std::vector<std::string>& addresses() const { return addresses_; }

private:
    std::vector<std::string> addresses_;
};

/// An SMTP host, a port and login credentials, and the mail operations that use them.
/// Logs through "corvane.session.Email" (only `send` does).
class Email {
public:
    /// The host used when neither `server` nor CORVANE_EMAIL_SERVER is given.
    static constexpr const char* default_server = "localhost";
    /// The default SMTP port: submission with STARTTLS.
    static constexpr int default_port = 587;

    /// Empty or absent `user`, `password` and `server` are taken from CORVANE_EMAIL_USER,
    /// CORVANE_EMAIL_PASSWORD and CORVANE_EMAIL_SERVER (read on every construction; a set but
    /// empty CORVANE_EMAIL_SERVER gives an empty server). `port` is kept as given; none
    /// means the protocol's default port. Throws ValueError when user or password ends up
    /// empty.
    explicit Email(std::optional<std::string> user = std::nullopt,
                   std::optional<std::string> password = std::nullopt,
                   std::optional<std::string> server = std::nullopt,
                   std::optional<int> port = default_port);

    /// Sends a text/plain mail over SMTP with STARTTLS on (`server`, `port`). A failure is
    /// logged at error level as "Error sending email using server:S port:P" and goes no
    /// further; only a failure of the closing QUIT reaches the caller. Without a sender `me`
    /// the mail has no "From" header and the null envelope sender "<>".
    void send(const std::string& subject, const std::optional<std::string>& me, const AddressList& tos,
              const std::string& message);

    /// Sends a multipart/alternative mail (the plain part, then the HTML part when
    /// `html_body` is not empty) over implicit TLS, on port 465 when `port` is none or 587,
    /// else on `port`. Failures reach the caller.
    void send2(const std::string& subject, const std::string& me, const AddressList& tos,
               const std::string& message_body,
               const std::optional<std::string>& html_body = std::nullopt);

    /// Sends `message`, a complete message text, unchanged to `recipients` on port 25. No
    /// QUIT is sent. Failures reach the caller.
    void sendmail(const AddressList& recipients, const std::string& sender,
                  const std::string& message);

    /// Fetches message `msgid` (an IMAP message set, such as "3") of `folder` over IMAP on
    /// port 143 of `server` and returns its raw octets. The server marks it seen; closing the
    /// folder removes its messages flagged deleted. Failures reach the caller.
    std::string receive(const std::string& folder, const std::string& msgid);

    /// Fetches a message like `receive`, puts `from_addr` and `to_addr` in place of its first
    /// "From" and "To" headers, and sends it to `to_addr` over SMTP with STARTTLS on
    /// (`server`, `port`). Throws KeyError when the message lacks either header. Failures
    /// reach the caller.
    void forward(const std::string& folder, const std::string& msgid,
                 const std::string& from_addr, const std::string& to_addr);

    std::string server;
    std::optional<int> port;
    std::string user;
    std::string password;
};

}  // namespace corvane

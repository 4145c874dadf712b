#include "session/mail/smtp_client.hpp"

#include "session/mail/headers.hpp"

#include <corvane/email.hpp>

#include <boost/asio/ip/host_name.hpp>
#include <boost/beast/core/detail/base64.hpp>

#include <algorithm>
#include <cctype>
#include <sstream>

namespace corvane::detail::mail {

namespace {

std::string base64(const std::string& data) {
    namespace b64 = boost::beast::detail::base64;
    // Base64 turns each started group of three bytes into four characters, so 5 bytes need 8,
    // padding included. The buffer is sized for that first and then cut to what encode() reports
    // as written.
    std::string out(b64::encoded_size(data.size()), '\0');
    out.resize(b64::encode(out.data(), data.data(), data.size()));
    return out;
}

std::string upper(std::string s) {
    // The lambda takes unsigned char because std::toupper is undefined for negative values, which
    // a plain char can hold for bytes above 127.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

std::string describe_reply(const SmtpReply& r) { return std::to_string(r.code) + " " + r.text; }

// The name this client greets with: the local host name, as RFC 5321 4.1.1.1 asks.
std::string local_name() {
    boost::system::error_code ec;
    std::string name = boost::asio::ip::host_name(ec);
    return ec || name.empty() ? "localhost" : name;
}

}  // namespace

std::string envelope_address(const std::string& address) {
    check_header_value("address", address);
    auto open = address.rfind('<');
    auto close = address.rfind('>');
    const bool bracketed = open != std::string::npos && close != std::string::npos && open < close;
    std::string bare = bracketed ? address.substr(open + 1, close - open - 1) : address;
    const bool trailing = bracketed && address.find_first_not_of(" \t", close + 1) != std::string::npos;
    if (trailing || bare.find_first_of("<> \t") != std::string::npos)
        throw ValueError("address must hold one address and nothing after it");
    return bare;
}

// Walks the message once, tracking whether the next character begins a line. For example "a\n.b"
// becomes "a\r\n..b\r\n". An empty message stays empty.
std::string transparent_data(const std::string& message) {
    std::string out;
    out.reserve(message.size() + message.size() / 32 + 8);
    bool line_start = true;
    for (std::size_t i = 0; i < message.size(); ++i) {
        char c = message[i];
        // A line holding a single dot ends the DATA phase, so a dot at the start of a line is
        // doubled and the server removes the extra one.
        if (line_start && c == '.') out += '.';
        line_start = false;
        if (c == '\r' || c == '\n') {
            // CRLF is consumed as one line end. Without the skip its LF would count as a second
            // one and add an empty line.
            if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') ++i;
            out += "\r\n";
            line_start = true;
        } else {
            out += c;
        }
    }
    if (!line_start) out += "\r\n";
    return out;
}

SmtpClient::SmtpClient(Timeouts timeouts) : connection_(timeouts) {}

void SmtpClient::connect(const std::string& host, unsigned short port, bool implicit_tls) {
    // Kept because starttls() needs the same host name for its handshake later.
    host_ = host;
    connection_.connect(host, port);
    if (implicit_tls) connection_.start_tls(host);
    SmtpReply greeting = read_reply();
    if (greeting.code != 220) {
        connection_.close();
        throw SMTPError("connect failed: " + describe_reply(greeting));
    }
}

// Collects lines until one has no '-' after its code. "250-a" followed by "250 b" gives code 250
// and text "a\nb".
SmtpReply SmtpClient::read_reply() {
    SmtpReply reply;
    for (;;) {
        std::string line;
        try {
            line = connection_.read_line();
        } catch (const MailTimeoutError&) {
            // Timeouts are passed on unchanged, ahead of the general handler, so that callers can
            // tell a slow server from a lost connection.
            throw;
        } catch (const MailError& e) {
            throw SMTPServerDisconnected(std::string("Connection unexpectedly closed: ") + e.what());
        }
        // Guarantees three digits for the std::stoi below. After a malformed line the position in
        // the reply stream is unknown, so the connection is closed.
        if (line.size() < 3 || !std::all_of(line.begin(), line.begin() + 3, ::isdigit)) {
            connection_.close();
            throw SMTPError("malformed reply line from the server");
        }
        int code = std::stoi(line.substr(0, 3));
        if (reply.code != 0 && code != reply.code) {
            connection_.close();
            throw SMTPError("inconsistent reply codes from the server");
        }
        reply.code = code;
        if (!reply.text.empty()) reply.text += '\n';
        reply.text += line.size() > 4 ? line.substr(4) : "";
        if (line.size() == 3 || line[3] != '-') return reply;
    }
}

// Sends one line, adds its CRLF and waits for the whole reply. Callers must pass the line without
// the line end.
SmtpReply SmtpClient::command(const std::string& line) {
    if (!connection_.is_open()) throw SMTPServerDisconnected("please run connect() first");
    try {
        connection_.write(line + "\r\n");
    } catch (const MailTimeoutError&) {
        throw;
    } catch (const MailError& e) {
        throw SMTPServerDisconnected(std::string("Server not connected: ") + e.what());
    }
    return read_reply();
}

void SmtpClient::ehlo() {
    SmtpReply reply = command("EHLO " + local_name());
    if (reply.code != 250) throw SMTPError("EHLO refused: " + describe_reply(reply));
    // Cleared only after the server accepted the EHLO, so a refused one leaves the earlier lists
    // as they were.
    extensions_.clear();
    auth_methods_.clear();
    std::istringstream lines(reply.text);
    std::string line;
    std::getline(lines, line);  // the server's greeting name
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string keyword, word;
        words >> keyword;
        // Keywords and methods are stored in upper case because offers() and authenticate()
        // compare exactly. "auth plain login" is recorded as the extension AUTH with the methods
        // PLAIN and LOGIN.
        keyword = upper(keyword);
        extensions_.insert(keyword);
        if (keyword == "AUTH")
            while (words >> word) auth_methods_.push_back(upper(word));
    }
    greeted_ = true;
}

void SmtpClient::ehlo_if_needed() {
    if (!greeted_) ehlo();
}

void SmtpClient::starttls() {
    ehlo_if_needed();
    if (!offers("STARTTLS"))
        throw SMTPNotSupportedError("STARTTLS extension not supported by server.");
    SmtpReply reply = command("STARTTLS");
    // A refusal throws instead of carrying on in plain text, and no handshake is tried before the
    // server has said 220.
    if (reply.code != 220) throw SMTPError("STARTTLS refused: " + describe_reply(reply));
    connection_.start_tls(host_);
    // RFC 3207 4.2: forget everything learnt before TLS; the client must greet again.
    extensions_.clear();
    auth_methods_.clear();
    greeted_ = false;
}

void SmtpClient::login(const std::string& user, const std::string& password) {
    ehlo_if_needed();
    // Tested before any AUTH command goes out, since both supported methods send the password
    // merely base64-encoded.
    if (!connection_.secured() && !connection_.peer_is_loopback())
        throw InsecureLoginError("refusing to send credentials over an unencrypted connection");
    if (!offers("AUTH")) throw SMTPNotSupportedError("SMTP AUTH extension not supported by server.");
    authenticate(user, password);
}

// Never puts the password into an error text: only the server's reply is quoted.
void SmtpClient::authenticate(const std::string& user, const std::string& password) {
    auto has = [&](const char* m) {
        return std::find(auth_methods_.begin(), auth_methods_.end(), m) != auth_methods_.end();
    };
    SmtpReply reply;
    if (has("PLAIN")) {
        // PLAIN packs an empty authorization identity, the user and the password, separated by
        // NUL. "ann" and "pw" make 7 bytes, or 12 base64 characters. The first NUL is built with a
        // count because a "\0" literal would convert to an empty string.
        reply = command("AUTH PLAIN " + base64(std::string(1, '\0') + user + '\0' + password));
    } else if (has("LOGIN")) {
        reply = command("AUTH LOGIN " + base64(user));
        // 334 asks for the next item, here the password. With another code the password is not
        // sent, and the check below judges that reply.
        if (reply.code == 334) reply = command(base64(password));
    } else {
        throw SMTPError("No suitable authentication method found.");
    }
    if (reply.code != 235 && reply.code != 503)
        throw SMTPAuthenticationError("authentication failed: " + describe_reply(reply));
}

// Runs one mail transaction. It goes ahead once at least one recipient is accepted; the text of a
// refusal is used only when none is.
void SmtpClient::sendmail(const std::string& from, const std::vector<std::string>& to,
                          const std::string& message) {
    ehlo_if_needed();
    SmtpReply reply = command("MAIL FROM:<" + envelope_address(from) + ">");
    if (reply.code != 250) throw SMTPError("sender refused: " + describe_reply(reply));
    std::size_t accepted = 0;
    SmtpReply last_refusal;
    for (const auto& rcpt : to) {
        reply = command("RCPT TO:<" + envelope_address(rcpt) + ">");
        if (reply.code == 250 || reply.code == 251) ++accepted;
        else last_refusal = reply;
    }
    // Also reached with an empty recipient list; the quoted reply is then the default one, code 0
    // with no text. RSET drops the sender already given, so the connection can take another
    // transaction.
    if (accepted == 0) {
        command("RSET");
        throw SMTPError("all recipients were refused: " + describe_reply(last_refusal));
    }
    reply = command("DATA");
    if (reply.code != 354) throw SMTPError("DATA refused: " + describe_reply(reply));
    // The transparent text is empty or ends in CRLF, so the added dot stands alone on its line;
    // command() supplies the CRLF that completes the end mark.
    reply = command(transparent_data(message) + ".");
    if (reply.code != 250) throw SMTPError("message refused: " + describe_reply(reply));
}

void SmtpClient::quit() {
    // The reply is read before closing, but its code does not matter.
    SmtpReply reply = command("QUIT");
    connection_.close();
    (void)reply;
}

}  // namespace corvane::detail::mail

#include <corvane/email.hpp>

#include "session/mail/headers.hpp"
#include "session/mail/imap_client.hpp"
#include "session/mail/mime.hpp"
#include "session/mail/smtp_client.hpp"

#include <corvane/log.hpp>

#include <cstdlib>
#include <optional>

namespace corvane {

namespace mail = detail::mail;

namespace {

// The implicit-TLS submission port (RFC 8314), used by send2 in place of none or 587.
constexpr int implicit_tls_port = 465;

const log::Logger& logger() {
    static const log::Logger l = log::get("corvane.session.Email");
    return l;
}

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

std::string or_env(const std::optional<std::string>& arg, const char* name) {
    if (arg && !arg->empty()) return *arg;
    return env(name).value_or("");
}

unsigned short smtp_port(std::optional<int> port) {
    if (!port) return mail::smtp_default_port;
    if (*port <= 0 || *port > 65535) throw ValueError("port out of range: " + std::to_string(*port));
    return static_cast<unsigned short>(*port);
}

std::string joined(const std::vector<std::string>& addresses) {
    std::string out;
    for (const auto& a : addresses) out += (out.empty() ? "" : ";") + a;
    return out;
}

// Addresses go into headers and SMTP commands: refused before anything is sent.
void check_addresses(const std::optional<std::string>& sender, const std::vector<std::string>& recipients) {
    if (sender) {
        mail::check_header_value("sender address", *sender);
        mail::envelope_address(*sender);
    }
    for (const auto& r : recipients) {
        mail::check_header_value("recipient address", r);
        mail::envelope_address(r);
    }
}

// Without a sender there is no "From" header.
std::vector<mail::Header> headers(const std::string& subject, const std::optional<std::string>& me,
                                  const std::vector<std::string>& tos) {
    check_addresses(me, tos);
    std::vector<mail::Header> out{{"Subject", subject}};
    if (me) out.push_back({"From", *me});
    out.push_back({"To", joined(tos)});
    return out;
}

// Connects, greets, upgrades with STARTTLS and logs in: the opening of send and forward.
void open_starttls(mail::SmtpClient& client, const Email& email) {
    client.ehlo();
    client.starttls();
    client.login(email.user, email.password);
}

}  // namespace

Email::Email(std::optional<std::string> user, std::optional<std::string> password,
             std::optional<std::string> server, std::optional<int> port)
    : port(port) {
    if (server && !server->empty()) this->server = *server;
    else this->server = env("CORVANE_EMAIL_SERVER").value_or(default_server);
    this->user = or_env(user, "CORVANE_EMAIL_USER");
    this->password = or_env(password, "CORVANE_EMAIL_PASSWORD");
    if (this->user.empty() || this->password.empty())
        throw ValueError(
            "Email requires SMTP credentials: pass user/password or set CORVANE_EMAIL_USER / "
            "CORVANE_EMAIL_PASSWORD environment variables");
}

void Email::send(const std::string& subject, const std::optional<std::string>& me, const AddressList& tos,
                 const std::string& message) {
    std::optional<mail::SmtpClient> client;
    try {
        client.emplace();
        try {
            client->connect(server, smtp_port(port), false);
        } catch (...) {
            client.reset();  // no greeting, no client: nothing to QUIT
            throw;
        }
        open_starttls(*client, *this);
        std::string text = mail::plain_message(headers(subject, me, tos.addresses()), message);
        client->sendmail(me.value_or(""), tos.addresses(), text);  // "<>": the null sender
    } catch (const std::exception& e) {
        // The record names server and port only: never the credentials.
        logger()->error("Error sending email using server:{} port:{}\n{}", server,
                        port ? std::to_string(*port) : "None", traceback_text(e));
        // A failed TLS handshake leaves no connection to say QUIT on: the failure is reported
        // through the log like every other failure of the send, not raised from the QUIT.
        if (dynamic_cast<const TLSError*>(&e)) client.reset();
    }
    if (client) client->quit();
}

void Email::send2(const std::string& subject, const std::string& me, const AddressList& tos,
                  const std::string& message_body, const std::optional<std::string>& html_body) {
    std::vector<std::pair<std::string, std::string>> parts{{"plain", message_body}};
    if (html_body && !html_body->empty()) parts.emplace_back("html", *html_body);
    std::string text = mail::alternative_message(headers(subject, me, tos.addresses()), parts);
    int chosen = !port || *port == default_port ? implicit_tls_port : *port;

    mail::SmtpClient client;
    client.connect(server, smtp_port(chosen), true);
    // The connection is a scope: it ends with QUIT however the exchange went.
    try {
        client.login(user, password);
        client.sendmail(me, tos.addresses(), text);
    } catch (...) {
        try {
            client.quit();
        } catch (const std::exception&) {  // the exchange's own failure is the one to report
        }
        throw;
    }
    try {
        client.quit();
    } catch (const SMTPServerDisconnected&) {  // the server may hang up first; all was sent
    }
}

void Email::sendmail(const AddressList& recipients, const std::string& sender,
                     const std::string& message) {
    check_addresses(sender, recipients.addresses());
    mail::SmtpClient client;
    client.connect(server, mail::smtp_default_port, false);
    client.ehlo();
    // A server on this machine (the default "localhost") is spoken to in the clear, as the
    // operation is meant to: such servers usually have a certificate no client can verify.
    if (client.offers("STARTTLS") && !client.peer_is_loopback()) {
        client.starttls();
    }
    client.login(user, password);
    client.sendmail(sender, recipients.addresses(), message);
    client.close();  // deliberately no QUIT
}

std::string Email::receive(const std::string& folder, const std::string& msgid) {
    mail::check_message_set(msgid);
    mail::imap_quoted("folder", folder);
    mail::ImapClient client;
    client.connect(server, mail::imap_default_port);
    client.login(user, password);
    client.select(folder);
    std::string raw = client.fetch_rfc822(msgid);
    client.close_folder();
    client.logout();
    return raw;
}

void Email::forward(const std::string& folder, const std::string& msgid,
                    const std::string& from_addr, const std::string& to_addr) {
    check_addresses(from_addr, {to_addr});
    std::string raw = receive(folder, msgid);
    raw = mail::replace_header(raw, "From", from_addr);
    raw = mail::replace_header(raw, "To", to_addr);

    mail::SmtpClient client;
    client.connect(server, smtp_port(port), false);
    open_starttls(client, *this);
    client.sendmail(from_addr, {to_addr}, raw);
    client.quit();
}

}  // namespace corvane

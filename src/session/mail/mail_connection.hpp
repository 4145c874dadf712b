#pragma once
// A blocking, line-oriented TCP connection for the mail clients, upgradable to TLS, where
// connecting and every read or write has a time limit, so a stuck server cannot hold a
// worker thread. Any failure closes the connection.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace corvane::detail::mail {

struct Timeouts {
    std::chrono::milliseconds connect{std::chrono::seconds(30)};
    /// For each read or write of an exchange.
    std::chrono::milliseconds exchange{std::chrono::seconds(60)};
};

/// Longest response line a server may send.
inline constexpr std::size_t max_line_length = 64 * 1024;

/// True for 127.0.0.0/8, ::1 and their IPv4-mapped forms.
bool is_loopback(const boost::asio::ip::address& address);

class MailConnection {
public:
    explicit MailConnection(Timeouts timeouts);
    ~MailConnection();
    MailConnection(const MailConnection&) = delete;
    MailConnection& operator=(const MailConnection&) = delete;

    /// Resolves `host` and connects to the first address that answers.
    void connect(const std::string& host, unsigned short port);
    /// TLS handshake as a client, verifying the chain and that the certificate names `host`.
    void start_tls(const std::string& host);

    void write(std::string_view data);
    /// One line without its CRLF (or LF).
    std::string read_line();
    /// Exactly `n` octets.
    std::string read_exact(std::size_t n);
    void close() noexcept;

    bool is_open() const;
    bool secured() const { return tls_; }
    /// The peer is on a loopback address (meaningful once connected).
    bool peer_is_loopback() const { return peer_loopback_; }

private:
    using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
    template <class Start>
    void run(Start start, std::chrono::milliseconds limit, const char* what);
    template <class Start, class Cancel>
    void run(Start start, std::chrono::milliseconds limit, const char* what, Cancel cancel);
    [[noreturn]] void fail(const boost::system::error_code& ec, const char* what);

    Timeouts timeouts_;
    boost::asio::io_context io_;
    boost::asio::ssl::context tls_context_;
    std::unique_ptr<Stream> stream_;
    std::string buffer_;
    bool tls_ = false;
    bool peer_loopback_ = false;
};

}  // namespace corvane::detail::mail

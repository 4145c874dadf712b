/*
 * Makes asynchronous socket operations look blocking: run() starts one operation on a private
 * io_context, waits for it within a limit and turns errors into exceptions. Connecting creates a
 * new stream, whose plain socket carries the data until start_tls() succeeds; from then on reads
 * and writes go through the TLS layer. Both kinds of read share buffer_, which holds octets
 * received but not yet handed out.
 */
#include "session/mail/mail_connection.hpp"

#include <corvane/email.hpp>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace corvane::detail::mail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

bool is_loopback(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
    return address.is_loopback();
}

namespace {

// OpenSSL's default trust store (SSL_CERT_FILE / SSL_CERT_DIR or the system's) and peer
// verification: the "default client context" of the mail operations.
asio::ssl::context make_tls_context() {
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_default_verify_paths();
    ctx.set_verify_mode(asio::ssl::verify_peer);
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    return ctx;
}

// Names the host the certificate must match; an address literal is matched against the
// certificate's IP entries, a name against its DNS entries (and sent as SNI).
void expect_host(SSL* ssl, const std::string& host) {
    error_code ec;
    // Parsing serves only to tell a literal from a name. A literal gets no SNI, which is defined
    // for host names only.
    asio::ip::make_address(host, ec);
    if (!ec) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
        return;
    }
    // A wildcard must fill a whole label: "*.host" can match, "m*.host" cannot.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(ssl, host.c_str());
    SSL_set_tlsext_host_name(ssl, host.c_str());
}

}  // namespace

MailConnection::MailConnection(Timeouts timeouts)
    : timeouts_(timeouts), tls_context_(make_tls_context()) {}

MailConnection::~MailConnection() { close(); }

bool MailConnection::is_open() const { return stream_ && stream_->next_layer().is_open(); }

// Closes the socket but keeps stream_, because start_tls() still reads the verification result
// from it after a failure. Repeated calls, or a call before any connect, do no harm.
void MailConnection::close() noexcept {
    if (!stream_) return;
    error_code ignored;
    stream_->next_layer().close(ignored);
}

// Runs one asynchronous operation on the private io_context until it completes or `limit`
// passes; on the deadline `cancel` completes the operation as aborted, and the connection is
// closed.
template <class Start, class Cancel>
void MailConnection::run(Start start, std::chrono::milliseconds limit, const char* what, Cancel cancel) {
    // A placeholder until the completion handler stores the real outcome.
    error_code result = asio::error::would_block;
    start([&result](const error_code& ec) { result = ec; });
    // An io_context that has run out of work stays stopped; without the restart, run_for() would
    // return at once on the next operation.
    io_.restart();
    io_.run_for(limit);
    // Not stopped after the limit means the operation is still pending. Its handlers refer to
    // locals of this frame and of the caller, so it is aborted and then run to completion before
    // the exception unwinds them.
    if (!io_.stopped()) {
        cancel();
        close();
        io_.restart();
        io_.run();
        throw MailTimeoutError(std::string(what) + " timed out");
    }
    if (result) fail(result, what);
}

// Socket operations end when the socket closes.
template <class Start>
void MailConnection::run(Start start, std::chrono::milliseconds limit, const char* what) {
    run(std::move(start), limit, what, [] {});
}

void MailConnection::fail(const error_code& ec, const char* what) {
    close();
    // A peer that drops the connection without a TLS shutdown shows up as stream_truncated, and is
    // reported like a plain end of stream.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
        throw MailError(std::string("connection closed by the server during ") + what);
    throw MailError(std::string(what) + " failed: " + ec.message());
}

void MailConnection::connect(const std::string& host, unsigned short port) {
    // TLS state and unread octets of an earlier connection must not carry over into this one.
    stream_ = std::make_unique<Stream>(io_, tls_context_);
    tls_ = false;
    buffer_.clear();
    tcp::resolver resolver(io_);
    tcp::resolver::results_type endpoints;
    // Looking up the name and connecting each get the full connect limit, so with the default of
    // 30 seconds the call can take about 60. The lookup needs its own cancel, since closing the
    // socket does not end it.
    run([&](auto done) {
            resolver.async_resolve(host, std::to_string(port),
                                   [&, done](const error_code& ec, tcp::resolver::results_type r) {
                                       endpoints = std::move(r);
                                       done(ec);
                                   });
        },
        timeouts_.connect, "resolving the host", [&resolver] { resolver.cancel(); });
    tcp::endpoint peer;
    run([&](auto done) {
            asio::async_connect(stream_->next_layer(), endpoints,
                                [&, done](const error_code& ec, const tcp::endpoint& e) {
                                    peer = e;
                                    done(ec);
                                });
        },
        timeouts_.connect, "connecting");
    // Judged by the address actually reached, not by the host name given.
    peer_loopback_ = is_loopback(peer.address());
}

void MailConnection::start_tls(const std::string& host) {
    // Must precede the handshake, during which the certificate is checked against this name.
    expect_host(stream_->native_handle(), host);
    error_code result;
    try {
        run([&](auto done) {
                stream_->async_handshake(asio::ssl::stream_base::client,
                                         [&result, done](const error_code& ec) {
                                             result = ec;
                                             done(ec);
                                         });
            },
            timeouts_.exchange, "the TLS handshake");
    } catch (const MailTimeoutError&) {
        // A timeout passes through unchanged; other failures become TLSError below, with the
        // certificate's own reason if verification failed.
        throw;
    } catch (const MailError&) {
        long verify = SSL_get_verify_result(stream_->native_handle());
        if (verify != X509_V_OK)
            throw TLSError(std::string("certificate verify failed: ") +
                           X509_verify_cert_error_string(verify));
        throw TLSError("TLS handshake failed: " + result.message());
    }
    tls_ = true;
    buffer_.clear();  // nothing read before the handshake may count as protected
}

void MailConnection::write(std::string_view data) {
    // Refers to the caller's octets without copying them, which holds because run() does not
    // return before the write has ended.
    auto buffer = asio::buffer(data.data(), data.size());
    run([&](auto done) {
            auto on_written = [done](const error_code& ec, std::size_t) { done(ec); };
            if (tls_) asio::async_write(*stream_, buffer, on_written);
            else asio::async_write(stream_->next_layer(), buffer, on_written);
        },
        timeouts_.exchange, "sending");
}

std::string MailConnection::read_line() {
    std::size_t length = 0;
    run([&](auto done) {
            // The cap makes a line fail once 64 KiB have come in without a line feed, so the
            // buffer cannot grow without bound.
            auto dynamic = asio::dynamic_buffer(buffer_, max_line_length);
            auto on_read = [&length, done](const error_code& ec, std::size_t n) {
                length = n;
                done(ec);
            };
            if (tls_) asio::async_read_until(*stream_, dynamic, "\n", on_read);
            else asio::async_read_until(stream_->next_layer(), dynamic, "\n", on_read);
        },
        timeouts_.exchange, "reading the answer");
    // The length counts the line feed: for "OK\r\n" it is 4, three characters are copied, the CR
    // is dropped and four leave the buffer. Octets received beyond the line stay for the next
    // read.
    std::string line = buffer_.substr(0, length - 1);
    buffer_.erase(0, length);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::string MailConnection::read_exact(std::size_t n) {
    // Only the shortfall is read: with 10 octets buffered and 42 wanted, 32 are fetched. One
    // exchange limit covers all of them, however large the literal.
    if (buffer_.size() < n) {
        run([&](auto done) {
                auto dynamic = asio::dynamic_buffer(buffer_);
                auto more = asio::transfer_exactly(n - buffer_.size());
                auto on_read = [done](const error_code& ec, std::size_t) { done(ec); };
                if (tls_) asio::async_read(*stream_, dynamic, more, on_read);
                else asio::async_read(stream_->next_layer(), dynamic, more, on_read);
            },
            timeouts_.exchange, "reading the answer");
    }
    std::string data = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return data;
}

}  // namespace corvane::detail::mail

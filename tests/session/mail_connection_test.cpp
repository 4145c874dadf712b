/*
 * Runs the SMTP and IMAP clients against a local server that falls silent at a chosen point, and
 * expects a timeout error each time instead of an endless wait. Each case supplies the server's
 * script and the client calls that lead up to the silence. Loopback detection and a refused
 * connection are checked separately.
 */
#include "session/mail/mail_connection.hpp"

#include "session/mail/imap_client.hpp"
#include "session/mail/smtp_client.hpp"

#include <corvane/email.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

namespace corvane::detail::mail {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

TEST(MailConnection, LoopbackAddressesAreRecognised) {
    struct Case {
        const char* address;
        bool loopback;
    } cases[] = {{"127.0.0.1", true},     {"127.0.0.9", true},  {"127.255.255.254", true},
                 {"::1", true},           {"::ffff:127.0.0.1", true}, {"10.0.0.1", false},
                 {"192.168.1.1", false},  {"128.0.0.1", false}, {"::ffff:10.0.0.1", false},
                 {"fe80::1", false},      {"0.0.0.0", false}};
    for (const auto& c : cases) EXPECT_EQ(is_loopback(asio::ip::make_address(c.address)), c.loopback) << c.address;
}

// A loopback server that accepts one connection, writes `script` and then says nothing more
// until the client goes away: a stuck mail server.
class StuckServer {
public:
    // Port 0 lets the system pick a free port. The acceptor is already listening when the
    // constructor returns, so a client may connect before the thread reaches accept.
    explicit StuckServer(std::string script)
        : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          thread_([this, script] {
              boost::system::error_code ec;
              tcp::socket socket(io_);
              acceptor_.accept(socket, ec);
              if (ec) return;
              asio::write(socket, asio::buffer(script), ec);
              char byte;
              while (!ec) socket.read_some(asio::buffer(&byte, 1), ec);  // until the client closes
          }) {}
    ~StuckServer() {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        thread_.join();
    }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    // Declared last because members are initialised in this order, and the thread uses io_ and
    // acceptor_ as soon as it starts.
    std::thread thread_;
};

const Timeouts short_limits{2s, 300ms};

TEST(MailConnection, StuckServersTimeOutAtEveryStep) {
    struct Case {
        const char* what;
        std::string script;
        std::function<void(unsigned short)> client;
    } cases[] = {
        {"SMTP greeting", "", [](unsigned short p) { SmtpClient(short_limits).connect("127.0.0.1", p, false); }},
        {"SMTP EHLO", "220 hi\r\n",
         [](unsigned short p) {
             SmtpClient c(short_limits);
             c.connect("127.0.0.1", p, false);
             // connect has already consumed the greeting, so the wait that runs out here is the
             // one for the EHLO reply.
             c.ehlo();
         }},
        {"SMTP TLS handshake", "", [](unsigned short p) { SmtpClient(short_limits).connect("127.0.0.1", p, true); }},
        {"IMAP greeting", "", [](unsigned short p) { ImapClient(short_limits).connect("127.0.0.1", p); }},
        {"IMAP command", "* OK [CAPABILITY IMAP4rev1] hi\r\n",
         [](unsigned short p) {
             ImapClient c(short_limits);
             c.connect("127.0.0.1", p);
             c.select("INBOX");  // answered by nothing
         }},
        {"IMAP half a literal", "* OK [CAPABILITY IMAP4rev1] hi\r\n* 1 FETCH (RFC822 {100}\r\nshort",
         [](unsigned short p) {
             ImapClient c(short_limits);
             c.connect("127.0.0.1", p);
             // The literal announces 100 bytes but only the 5 of "short" arrive, so the client
             // waits for 95 that never come.
             c.select("INBOX");
         }},
    };
    for (const auto& c : cases) {
        StuckServer server(c.script);
        auto outcome = std::async(std::launch::async, [&] { c.client(server.port()); });
        // Generous: the client's own limit is 300 ms; this only keeps a broken test from hanging.
        ASSERT_EQ(outcome.wait_for(60s), std::future_status::ready) << c.what;
        // get() rethrows in this thread whatever the client threw in its own.
        EXPECT_THROW(outcome.get(), MailTimeoutError) << c.what;
    }
}

TEST(MailConnection, RefusedConnectionIsAMailError) {
    unsigned short port;
    {
        // The acceptor dies with this block, which leaves a port number that was free a moment ago
        // and has no listener.
        asio::io_context io;
        tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        port = a.local_endpoint().port();
    }
    MailConnection connection(short_limits);
    EXPECT_THROW(connection.connect("127.0.0.1", port), MailError);
    EXPECT_FALSE(connection.is_open());
}

}  // namespace
}  // namespace corvane::detail::mail

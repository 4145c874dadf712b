/*
 * Runs Email against SMTP and IMAP test servers and judges it by what the servers saw. The SMTP
 * server leaves a JSON file per session in a spool directory; a test logs in under a name of its
 * own, sends, and then polls the spool until a session with that name appears. The IMAP tests
 * write message files into a Maildir folder first and afterwards read the flags back from the file
 * names. Only the constructor test works from environment variables alone. Because sessions are
 * written with a delay, a check that something is absent first has to wait for a later marker
 * session.
 */
#include <corvane/email.hpp>

#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/test_servers.hpp"

#include <corvane/value.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::setting;
using namespace std::chrono_literals;

const char* const logger_name = "corvane.session.Email";

// ---- environment -------------------------------------------------------------------------

using test::ScopedEnv;

TEST(EmailConstructor, ArgumentsFallBackToTheEnvironment) {
    using O = std::optional<std::string>;
    // An empty argument counts as missing: in the fourth row the user "" gives way to "eu" and the
    // server "" to "env.example". A server that is empty in the environment is kept, though, while
    // an empty password there is as good as none and ends in the ValueError.
    struct Case {
        O user, password, server;
        O env_user, env_password, env_server;
        std::string want_server, want_user;  // empty want_user: ValueError expected
    } cases[] = {
        {{}, {}, {}, "eu", "ep", {}, Email::default_server, "eu"},
        {{}, {}, {}, "eu", "ep", "mail.example", "mail.example", "eu"},
        {{}, {}, {}, "eu", "ep", "", "", "eu"},  // set but empty: used as is
        {"", "p", "", "eu", {}, "env.example", "env.example", "eu"},
        {"u", "p", "given.example", "eu", "ep", "env.example", "given.example", "u"},
        {{}, {}, {}, {}, {}, {}, "", ""},
        {"u", "", {}, {}, {}, {}, "", ""},
        {"u", {}, {}, {}, "", {}, "", ""},
    };
    for (const auto& c : cases) {
        // The variables are set for one row; these objects go out of scope with it, before the
        // next row sets its own.
        ScopedEnv u("CORVANE_EMAIL_USER", c.env_user), p("CORVANE_EMAIL_PASSWORD", c.env_password),
            s("CORVANE_EMAIL_SERVER", c.env_server);
        if (c.want_user.empty()) {
            try {
                Email(c.user, c.password, c.server);
                ADD_FAILURE() << "no ValueError";
            } catch (const ValueError& e) {
                EXPECT_STREQ(e.what(),
                             "Email requires SMTP credentials: pass user/password or set "
                             "CORVANE_EMAIL_USER / CORVANE_EMAIL_PASSWORD environment variables");
            }
            continue;
        }
        Email email(c.user, c.password, c.server);
        EXPECT_EQ(email.server, c.want_server);
        EXPECT_EQ(email.user, c.want_user);
        EXPECT_FALSE(email.password.empty());
        EXPECT_EQ(email.port, 587);
    }
    // An explicit nullopt is not the same as leaving the port out: the latter gives 587, the
    // former stays unset.
    EXPECT_EQ(Email("u", "p", "h", std::nullopt).port, std::nullopt);
}

// ---- the SMTP test server's spool --------------------------------------------------------

// A name no other test (nor another run of this one) uses: the SMTP login of one test, by
// which its sessions are found in the spool.
std::string unique(const std::string& tag) {
    static int counter = 0;
    return tag + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + "@x.test";
}

std::vector<Value> spool_sessions() {
    std::vector<Value> out;
    // Reads the whole spool, which also holds the sessions of other tests, so callers have to pick
    // theirs by login, address or content.
    for (const auto& entry : fs::directory_iterator(setting("CORVANE_TEST_SMTP_SPOOL"))) {
        if (entry.path().extension() != ".json") continue;
        std::ifstream in(entry.path());
        out.push_back(Value::parse(in));
    }
    return out;
}

bool logged_in_as(const Value& session, const std::string& user) {
    // Counts an attempt whether or not it was accepted; the test with the wrong password finds its
    // session this way.
    for (const auto& a : session["auth"])
        if (a["user"] == user) return true;
    return false;
}

// The first finished session `match` accepts; the server writes it when the connection ends,
// which may come a little after the client returns. Null after a generous wait.
Value wait_for_session(const std::function<bool(const Value&)>& match) {
    // The sleep is the loop's step, so the spool is read at once and then again after each 50 ms
    // pause until 20 seconds have passed. The steady clock keeps the deadline unaffected by
    // changes of the system time.
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(50ms))
        for (auto& s : spool_sessions())
            if (match(s)) return s;
    return nullptr;
}

Value session_of(const std::string& user) {
    return wait_for_session([&](const Value& s) { return logged_in_as(s, user); });
}

// "EHLO", "STARTTLS", "EHLO/tls", ...: each command and whether it came over TLS.
std::vector<std::string> commands(const Value& session) {
    std::vector<std::string> out;
    for (const auto& c : session["commands"])
        out.push_back(c[0].get<std::string>() + (c[1].get<bool>() ? "/tls" : ""));
    return out;
}

bool anyone_logged_in_as(const std::string& user) {
    // Makes one pass without waiting, so a false says something only after the earlier sessions
    // are known to be written.
    for (auto& s : spool_sessions())
        if (logged_in_as(s, user)) return true;
    return false;
}

std::vector<Value> sessions_at(const std::string& host, int port) {
    std::vector<Value> out;
    // Picks by address, because a session that ended before a login has no user name to search
    // for.
    for (auto& s : spool_sessions())
        if (s["host"] == host && s["port"] == port) out.push_back(s);
    return out;
}

// Before a check that something was not recorded: the server has handled the end of the
// connections made so far long before it gets through a whole session begun after them, so
// once such a session is in the spool, theirs are too.
void wait_until_earlier_sessions_are_written(const std::string& host, const std::string& password) {
    const std::string marker = unique("marker");
    // send() logs a failure instead of throwing it, so a marker that did not get through shows up
    // as a null session in the next check.
    Email(marker, password, host).send("marker", "me@x.test", "a@x.test", "marker");
    ASSERT_FALSE(session_of(marker).is_null()) << "the marker session was not recorded";
}

class EmailSmtp : public ::testing::Test {
protected:
    void SetUp() override {
        CORVANE_REQUIRE_SETTING("CORVANE_TEST_SMTP_SPOOL");
        host_ = setting("CORVANE_TEST_SMTP_HOST");
        rogue_host_ = setting("CORVANE_TEST_SMTP_ROGUE_HOST");
        password_ = setting("CORVANE_TEST_SMTP_PASSWORD");
    }
    std::string host_, rogue_host_, password_;
    // A new fixture object is built for each test, so the log records a test counts are its own.
    test::LogCapture log_;
};

// EHLO appears twice because what the server said before STARTTLS no longer counts once TLS is up,
// and the client has to greet again. The login must come after that, and each of the two
// recipients takes an RCPT.
const std::vector<std::string> starttls_exchange_two_rcpts{
    "EHLO", "STARTTLS", "EHLO/tls", "AUTH/tls", "MAIL/tls", "RCPT/tls", "RCPT/tls", "DATA/tls", "QUIT/tls"};

TEST_F(EmailSmtp, SendDeliversPlainTextOverStartTls) {
    std::string user = unique("send");
    Email email(user, password_, host_);
    // The body has bare line feeds and a line that starts with a dot. The expected data below has
    // CRLF line ends, one more at the end, and a single dot: the doubling that SMTP asks for on
    // the wire is undone by the receiver.
    email.send("Greetings", "Me <me@x.test>", std::vector<std::string>{"a@x.test", "b@x.test"},
               "Hello\n.dot line\nbye");

    Value session = session_of(user);
    ASSERT_FALSE(session.is_null());
    EXPECT_EQ(session["port"], 587);
    EXPECT_EQ(commands(session), starttls_exchange_two_rcpts);
    ASSERT_EQ(session["messages"].size(), 1u);
    const Value& m = session["messages"][0];
    // The envelope takes the bare address, while the From header keeps the display name.
    EXPECT_EQ(m["mail_from"], "me@x.test");
    EXPECT_EQ(m["rcpt_tos"], Value({"a@x.test", "b@x.test"}));
    EXPECT_EQ(m["data"],
              "Content-Type: text/plain; charset=\"us-ascii\"\r\nMIME-Version: 1.0\r\n"
              "Content-Transfer-Encoding: 7bit\r\nSubject: Greetings\r\nFrom: Me <me@x.test>\r\n"
              "To: a@x.test;b@x.test\r\n\r\nHello\r\n.dot line\r\nbye\r\n");
    EXPECT_TRUE(log_.texts(logger_name, spdlog::level::err).empty());
}

TEST_F(EmailSmtp, SendDeliversToALongRecipientList) {
    std::string user = unique("many");
    std::vector<std::string> tos;
    // Together the addresses are far longer than one line may be: 10 of 18 characters, 90 of 19
    // and 20 of 20 make 2290, and the separators come on top. The To header therefore has to be
    // folded.
    for (int i = 0; i < 120; ++i) tos.push_back("recipient-" + std::to_string(i) + "@x.test");
    Email(user, password_, host_).send("Many", "me@x.test", tos, "body");

    Value session = session_of(user);
    ASSERT_FALSE(session.is_null());
    ASSERT_EQ(session["messages"].size(), 1u) << log_.texts(logger_name, spdlog::level::err).size();
    EXPECT_EQ(session["messages"][0]["rcpt_tos"].size(), tos.size());
    const std::string data = session["messages"][0]["data"];
    // Walks the message line by line, with `next` at the CRLF that ends the line, or at the end of
    // the data if there is none. A line may hold 998 octets besides its CRLF.
    for (std::size_t at = 0, next; at < data.size(); at = next + 2) {
        next = std::min(data.find("\r\n", at), data.size());
        EXPECT_LE(next - at, 998u);
    }
}

TEST_F(EmailSmtp, Send2DeliversMultipartOverImplicitTlsOnTheChosenPort) {
    // An unset port and 587 both lead to 465, since 587 expects a start in the clear and send2()
    // speaks TLS from the first byte. Other ports are used as given, as 2525 shows.
    struct Case {
        std::optional<int> port;
        std::optional<std::string> html;
        int want_port;
    } cases[] = {{std::nullopt, "<p>hi</p>", 465}, {587, "", 465}, {465, std::nullopt, 465}, {2525, "<b>x</b>", 2525}};
    for (const auto& c : cases) {
        std::string user = unique("send2");
        Email email(user, password_, host_, c.port);
        email.send2("Multi", "me@x.test", "only@x.test", "plain body", c.html);

        Value session = session_of(user);
        ASSERT_FALSE(session.is_null()) << c.want_port;
        EXPECT_EQ(session["port"], c.want_port);
        EXPECT_EQ(commands(session),
                  (std::vector<std::string>{"EHLO/tls", "AUTH/tls", "MAIL/tls", "RCPT/tls", "DATA/tls", "QUIT/tls"}));
        const Value& m = session["messages"][0];
        EXPECT_EQ(m["rcpt_tos"], Value({"only@x.test"}));
        std::string data = m["data"];
        EXPECT_EQ(data.rfind("Content-Type: multipart/alternative; boundary=", 0), 0u);
        EXPECT_NE(data.find("\r\nSubject: Multi\r\nFrom: me@x.test\r\nTo: only@x.test\r\n\r\n"), std::string::npos);
        // The text is followed directly by a line break and the "--" of the next boundary, so
        // nothing was added to it.
        EXPECT_NE(data.find("Content-Type: text/plain; charset=\"us-ascii\"\r\nMIME-Version: 1.0\r\n"
                            "Content-Transfer-Encoding: 7bit\r\n\r\nplain body\r\n--"),
                  std::string::npos);
        // An empty HTML text counts as none, as in the second case.
        bool html = c.html && !c.html->empty();
        EXPECT_EQ(data.find("Content-Type: text/html") != std::string::npos, html);
        if (html) {
            // In multipart/alternative the later part is the preferred one, so the plain text has
            // to come first for readers to show the HTML.
            EXPECT_LT(data.find("text/plain"), data.find("text/html"));
        }
    }
}

TEST_F(EmailSmtp, SendmailSendsTheMessageUnchangedWithoutQuit) {
    struct Case {
        std::string host;
        std::vector<std::string> want;
    } cases[] = {
        // Plain port without STARTTLS on loopback: a login in the clear is allowed there only.
        {host_, {"EHLO", "AUTH", "MAIL", "RCPT", "DATA"}},
        // A local server is spoken to in the clear although it offers STARTTLS, with a
        // certificate that would not verify.
        {setting("CORVANE_TEST_MAIL_UNTRUSTED_HOST"), {"EHLO", "AUTH", "MAIL", "RCPT", "DATA"}},
    };
    const std::string message = "Subject: Formatted\r\nX-Custom: kept\r\n\r\n.leading dot\r\nbody\r\n";
    for (const auto& c : cases) {
        std::string user = unique("sendmail");
        Email email(user, password_, c.host, 2525);  // the port is not used
        email.sendmail("to@x.test", "from@x.test", message);

        Value session = session_of(user);
        // The server records the session when the connection ends, so it turns up here even though
        // the client hangs up without a QUIT.
        ASSERT_FALSE(session.is_null()) << c.host;
        EXPECT_EQ(session["port"], 25);
        EXPECT_EQ(commands(session), c.want) << c.host;
        // Compares the whole message: the custom header and the leading dot must survive, and no
        // header may be added.
        EXPECT_EQ(session["messages"][0]["data"], message);
        EXPECT_EQ(session["messages"][0]["rcpt_tos"], Value({"to@x.test"}));
    }
}

// The one error record of a failed send: its first line names server and port.
void expect_send_error_logged(const test::LogCapture& log, const std::string& first_line,
                              const std::string& password) {
    auto records = log.texts(logger_name, spdlog::level::err);
    // Ends the helper on a wrong count, before records[0] is read.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].substr(0, records[0].find('\n')), first_line);
    EXPECT_GT(records[0].size(), first_line.size());  // the trace is attached
    // Searches the whole record, trace included, and not just its first line.
    EXPECT_EQ(records[0].find(password), std::string::npos);
}

TEST_F(EmailSmtp, SendWithAWrongPasswordLogsAndQuits) {
    std::string user = unique("wrong-password");
    Email email(user, "not-the-password", host_);
    // send() reports a failure through the log alone, so the caller sees no exception. The
    // connection is still up after the refused login, which is why a closing QUIT is expected
    // below.
    EXPECT_NO_THROW(email.send("s", "me@x.test", "a@x.test", "body"));
    expect_send_error_logged(log_, "Error sending email using server:" + host_ + " port:587", "not-the-password");

    Value session = session_of(user);
    ASSERT_FALSE(session.is_null());
    EXPECT_EQ(session["auth"][0]["accepted"], false);
    EXPECT_EQ(session["auth"][0]["tls"], true);
    EXPECT_EQ(commands(session).back(), "QUIT/tls");
    EXPECT_TRUE(session["messages"].empty());
}

TEST_F(EmailSmtp, SendToAServerThatIsDownLogsAndReturns) {
    // Without a server there is no spool entry to look at, so the log record is the only evidence.
    Email email(unique("down"), password_, host_, 2600);  // nothing listens there
    EXPECT_NO_THROW(email.send("s", "me@x.test", "a@x.test", "body"));
    expect_send_error_logged(log_, "Error sending email using server:" + host_ + " port:2600", password_);
}

TEST_F(EmailSmtp, UntrustedCertificatesStopEveryOperationBeforeTheLogin) {
    std::string user = unique("untrusted");
    // No port is given, so this goes through 587 and STARTTLS. The send2() calls further down
    // cover TLS from the start on 465, where the error reaches the caller instead of the log.
    Email rogue(user, password_, rogue_host_);
    // send logs the TLS failure and returns; there is no connection left to QUIT on.
    EXPECT_NO_THROW(rogue.send("s", "me@x.test", "a@x.test", "body"));
    expect_send_error_logged(log_, "Error sending email using server:" + rogue_host_ + " port:587", password_);
    EXPECT_NE(log_.texts(logger_name, spdlog::level::err)[0].find("TLSError: certificate verify failed"),
              std::string::npos);

    EXPECT_THROW(Email(user, password_, rogue_host_, 465).send2("s", "me@x.test", "a@x.test", "b"), TLSError);
    // A certificate of the trusted CA, but for another host name.
    Email wrong_host(user, password_, setting("CORVANE_TEST_SMTP_WRONGHOST_HOST"), 465);
    EXPECT_THROW(wrong_host.send2("s", "me@x.test", "a@x.test", "b"), TLSError);

    wait_until_earlier_sessions_are_written(host_, password_);
    // The name was used for each of the three attempts, so one search covers them all, accepted or
    // not.
    EXPECT_FALSE(anyone_logged_in_as(user));
}

TEST_F(EmailSmtp, InjectionInSubjectOrAddressIsRefused) {
    std::string user = unique("inject");
    Email email(user, password_, host_);
    // The line break would turn the rest of the subject into a header of its own. The message is
    // refused only after the login, so the session exists, holds no message and is still closed
    // with QUIT.
    email.send("Hi\r\nBcc: evil@x.test", "me@x.test", "a@x.test", "body");
    auto records = log_.texts(logger_name, spdlog::level::err);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].find("ValueError: "), std::string::npos);
    Value session = session_of(user);
    ASSERT_FALSE(session.is_null());
    EXPECT_TRUE(session["messages"].empty());
    EXPECT_EQ(commands(session).back(), "QUIT/tls");

    const std::string evil = "a@x.test>\r\nRCPT TO:<evil@x.test";
    // The calls cover sender, recipient, subject, folder and message number. The subject with the
    // NUL is built with its length, 15, because a plain literal would end at the NUL and leave
    // just "s".
    std::function<void()> refused[] = {
        // Text after the address would become parameters of MAIL or RCPT.
        [&] { email.sendmail("a@x.test> NOTIFY=NEVER", "me@x.test", "Subject: s\r\n\r\nb\r\n"); },
        [&] { email.sendmail("a@x.test", "Me <me@x.test> SIZE=1", "Subject: s\r\n\r\nb\r\n"); },
        [&] { email.send2("s", "me@x.test", "a@x.test NOTIFY=NEVER", "b"); },
        [&] { email.send2("s", evil, "a@x.test", "b"); },
        [&] { email.send2("s", "me@x.test", std::vector<std::string>{"a@x.test", evil}, "b"); },
        [&] { email.send2(std::string("s\0Bcc: e@x.test", 15), "me@x.test", "a@x.test", "b"); },
        [&] { email.sendmail(evil, "me@x.test", "Subject: s\r\n\r\nb\r\n"); },
        [&] { email.sendmail("a@x.test", "me@x.test\nX: y", "Subject: s\r\n\r\nb\r\n"); },
        [&] { email.forward("INBOX", "1", "me@x.test", evil); },
        [&] { email.receive("INBOX\r\nA9 DELETE INBOX", "1"); },
        [&] { email.receive("INBOX", "1 (BODY[])"); },
    };
    // Nothing but a ValueError passes, so a call that got as far as a server error or a failed
    // login would not count as refused.
    for (auto& call : refused) EXPECT_THROW(call(), ValueError);
}

// ---- IMAP ---------------------------------------------------------------------------------

class EmailImap : public EmailSmtp {
protected:
    // Runs the SMTP set-up first, because the forward tests also read the spool and one of them
    // needs the trusted SMTP host for its marker session.
    void SetUp() override {
        EmailSmtp::SetUp();
        CORVANE_REQUIRE_SETTING("CORVANE_TEST_IMAP_MAILDIR");
        maildir_ = setting("CORVANE_TEST_IMAP_MAILDIR");
        user_ = setting("CORVANE_TEST_IMAP_USER");
        imap_password_ = setting("CORVANE_TEST_IMAP_PASSWORD");
    }

    // A new Maildir++ folder holding `messages` in order, as (name stem, flags, octets).
    std::string make_folder(const std::string& tag,
                            const std::vector<std::tuple<std::string, std::string, std::string>>& messages) {
        // The spaces and double quotes in the name, as in `receive "q" 4242`, make it a name that
        // has to be quoted and escaped in an IMAP command. The process id keeps runs apart.
        std::string folder = tag + " \"q\" " + std::to_string(getpid());
        folder_dir_ = fs::path(maildir_) / ("." + folder);
        // A Maildir folder consists of these three directories; its own name starts with a dot,
        // which marks it as a subfolder.
        for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(folder_dir_ / sub);
        for (const auto& [stem, flags, octets] : messages) {
            // Flags stand in the file name after ":2,", so a message without flags is
            // "1000.first:2,". Binary mode keeps the CRLFs as they are. The number at the start of
            // the stem sets the order, which makes "1000" message 1.
            std::ofstream(folder_dir_ / "cur" / (stem + ":2," + flags), std::ios::binary) << octets;
        }
        // Opens the files to other accounts, since the IMAP server has to rename and delete them
        // and may not run as the test's user. The walk does not include the folder itself, hence
        // the separate call after it.
        for (const auto& entry : fs::recursive_directory_iterator(folder_dir_))
            fs::permissions(entry.path(), fs::perms::all, fs::perm_options::add);
        fs::permissions(folder_dir_, fs::perms::all, fs::perm_options::add);
        return folder;
    }

    // The flags of the message file whose name starts with `stem`; nullopt when it is gone.
    std::optional<std::string> flags_of(const std::string& stem) {
        for (const char* sub : {"cur", "new"})
            for (const auto& entry : fs::directory_iterator(folder_dir_ / sub)) {
                // A change of flags renames the file, and a server may move it from "new" to
                // "cur", so only the stem identifies a message.
                std::string name = entry.path().filename();
                if (name.rfind(stem, 0) == 0) {
                    auto at = name.find(":2,");
                    // A name without the ":2," part has no flags, which is reported as an empty
                    // text and not as a missing message.
                    return at == std::string::npos ? "" : name.substr(at + 3);
                }
            }
        return std::nullopt;
    }

    std::string maildir_, user_, imap_password_;
    fs::path folder_dir_;
};

TEST_F(EmailImap, ReceiveReturnsTheExactOctetsMarksSeenAndExpungesDeleted) {
    // The lone dot and the two bytes above ASCII would change if the text were treated as SMTP
    // data or decoded on the way.
    const std::string octets = "From: a@x.test\r\nTo: b@x.test\r\nSubject: raw\r\n\r\nline\r\n.\r\n\xc3\xa9\r\n";
    // The second message carries T, the flag for deleted, so it goes once the folder is expunged;
    // its number comes after the first, which stays message 1.
    std::string folder = make_folder("receive", {{"1000.first", "", octets}, {"1001.gone", "T", "Subject: d\r\n\r\nx\r\n"}});
    Email email(user_, imap_password_, setting("CORVANE_TEST_IMAP_HOST"));

    EXPECT_EQ(email.receive(folder, "1"), octets);
    // S is the seen flag; the file had no flags before receive().
    EXPECT_EQ(flags_of("1000.first"), "S");
    EXPECT_EQ(flags_of("1001.gone"), std::nullopt);
}

TEST_F(EmailImap, ReceiveFromALocalServerWithAnUntrustedCertificate) {
    const std::string octets = "Subject: local\r\n\r\nx\r\n";
    std::string folder = make_folder("local", {{"1000.local", "", octets}});
    // It offers STARTTLS with a certificate that does not verify: spoken to in the clear.
    Email email(user_, imap_password_, setting("CORVANE_TEST_MAIL_UNTRUSTED_HOST"));
    EXPECT_EQ(email.receive(folder, "1"), octets);
}

TEST_F(EmailImap, ReceiveOfAMissingMessageFails) {
    std::string folder = make_folder("missing", {{"1000.only", "", "Subject: s\r\n\r\nx\r\n"}});
    Email email(user_, imap_password_, setting("CORVANE_TEST_IMAP_HOST"));
    // The folder holds one message, so number 7 does not exist. A folder that is missing and a
    // login that is refused give the same type of error.
    EXPECT_THROW(email.receive(folder, "7"), IMAPError);
    EXPECT_THROW(email.receive("no such folder " + std::to_string(getpid()), "1"), IMAPError);
    EXPECT_THROW(Email(user_, "wrong", setting("CORVANE_TEST_IMAP_HOST")).receive(folder, "1"), IMAPError);
}

TEST_F(EmailImap, ForwardReplacesFromAndToInPlaceAndSendsOverStartTls) {
    // The login is the shared IMAP user here, so it cannot identify the session; the unique
    // subject does.
    std::string subject = "Forward me " + unique("fwd");
    std::string octets = "Received: by relay\r\nFrom: Old <old@x.test>\r\nSubject: " + subject +
                         "\r\nTo: first@x.test,\r\n second@x.test\r\nCc: copy@x.test\r\n\r\nbody\r\n";
    std::string folder = make_folder("forward", {{"1000.fwd", "", octets}});
    Email email(user_, imap_password_, setting("CORVANE_TEST_IMAP_HOST"));

    email.forward(folder, "1", "new@x.test", "dest@x.test");

    Value session = wait_for_session([&](const Value& s) {
        // Sessions without a message are passed over first, so that index 0 is read only where it
        // exists.
        return !s["messages"].empty() && s["messages"][0]["data"].get<std::string>().find(subject) != std::string::npos;
    });
    ASSERT_FALSE(session.is_null());
    EXPECT_EQ(session["port"], 587);
    EXPECT_EQ(commands(session), (std::vector<std::string>{"EHLO", "STARTTLS", "EHLO/tls", "AUTH/tls", "MAIL/tls",
                                                           "RCPT/tls", "DATA/tls", "QUIT/tls"}));
    const Value& m = session["messages"][0];
    EXPECT_EQ(m["mail_from"], "new@x.test");
    EXPECT_EQ(m["rcpt_tos"], Value({"dest@x.test"}));
    // The two headers change where they stand; the order, the other headers and the body stay as
    // they were. Cc is kept as text, yet the copy address gets no RCPT.
    EXPECT_EQ(m["data"], "Received: by relay\r\nFrom: new@x.test\r\nSubject: " + subject +
                             "\r\nTo: dest@x.test\r\nCc: copy@x.test\r\n\r\nbody\r\n");
    EXPECT_EQ(flags_of("1000.fwd"), "S");
}

TEST_F(EmailImap, ForwardWithoutToSendsNothing) {
    // The only "To:" stands in the body, after the empty line, so it must not be taken for the
    // header that is to be replaced.
    std::string folder = make_folder("no-to", {{"1000.noto", "", "From: a@x.test\r\nSubject: s\r\n\r\nTo: b@x.test\r\n"}});
    Email email(user_, imap_password_, setting("CORVANE_TEST_IMAP_HOST"));
    EXPECT_THROW(email.forward(folder, "1", "new@x.test", "dest@x.test"), KeyError);
}

TEST_F(EmailImap, ForwardToAnUntrustedSmtpServerSendsNoCredentials) {
    std::string folder = make_folder("untrusted", {{"1000.u", "", "From: a@x.test\r\nTo: b@x.test\r\n\r\nx\r\n"}});
    Email email(user_, imap_password_, rogue_host_);  // its IMAP is trusted, its port 587 is not
    // Counted beforehand because the spool may already hold sessions at this address, and the one
    // made here has no login to find it by.
    const std::size_t before = sessions_at(rogue_host_, 587).size();
    EXPECT_THROW(email.forward(folder, "1", "new@x.test", "dest@x.test"), TLSError);
    wait_until_earlier_sessions_are_written(host_, password_);
    const auto sessions = sessions_at(rogue_host_, 587);
    // Shows that the connection was really made; without a new session the check for empty logins
    // would pass for the wrong reason.
    EXPECT_GT(sessions.size(), before) << "the forward's session with the untrusted server was not recorded";
    for (const auto& s : sessions) EXPECT_TRUE(s["auth"].empty()) << s.dump();
}

}  // namespace
}  // namespace corvane

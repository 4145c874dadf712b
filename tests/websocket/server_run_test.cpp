// `run` and `run_ssl` in the test process: the option calls they make on the factory, in
// order, the start and shutdown lines, and a stop of the loop ending serving.
#include <corvane/protocol.hpp>

#include "support/log_capture.hpp"
#include "websocket/connection_factory.hpp"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace corvane {
namespace {

// A type of its own gives the suite a distinct typeid under which to register how its connections
// are made.
class Served : public WebSocketRPCServerProtocol {};

// Records every option call as text and stops the loop as soon as serving starts.
class RecordingFactory : public WebSocketServerFactory {
public:
    // Takes the URL as the base class keeps it and empties the list, which is static and would
    // otherwise still hold the calls of the previous test.
    explicit RecordingFactory(std::string url) : WebSocketServerFactory(std::move(url)) {
        built_url = this->url();
        calls.clear();
    }

    // Writes the options that are set, in a fixed order and separated by spaces, as one entry for
    // the call. Options left unset do not appear, so an entry shows exactly what was asked for.
    void setProtocolOptions(const ProtocolOptions& o) override {
        // An empty list marks the first option call. The stop is posted, not run here, so it takes
        // effect only when the loop runs, after the remaining option calls have been made. Without
        // it serving would not end by itself.
        if (calls.empty()) boost::asio::post(*loop, [l = loop] { l->stop(); });
        std::string text;
        auto add = [&](const std::string& part) { text += (text.empty() ? "" : " ") + part; };
        if (o.requireMaskedClientFrames) add("requireMaskedClientFrames=" + std::to_string(*o.requireMaskedClientFrames));
        if (o.autoFragmentSize) add("autoFragmentSize=" + std::to_string(*o.autoFragmentSize));
        if (o.allowedOrigins) add("allowedOrigins=" + std::to_string(o.allowedOrigins->size()));
        if (o.allowNullOrigin) add("allowNullOrigin=" + std::to_string(*o.allowNullOrigin));
        if (o.maxMessagePayloadSize) add("maxMessagePayloadSize=" + std::to_string(*o.maxMessagePayloadSize));
        if (o.maxFramePayloadSize) add("maxFramePayloadSize=" + std::to_string(*o.maxFramePayloadSize));
        if (o.perMessageCompressionAccept) add("perMessageCompressionAccept");
        // The cast to int drops any fraction and prints 20 where a floating value would give
        // "20.000000".
        if (o.autoPingInterval) add("autoPingInterval=" + std::to_string(int(*o.autoPingInterval)));
        if (o.autoPingTimeout) add("autoPingTimeout=" + std::to_string(int(*o.autoPingTimeout)));
        calls.push_back(text);
        // Handed on so that the factory is really configured and can serve.
        WebSocketServerFactory::setProtocolOptions(o);
    }

    // Kept past the factory's life, which ends with `run`.
    static inline std::vector<std::string> calls;
    // Doubles as a sign that a factory was built: the bad key test empties it first and expects it
    // to stay empty.
    static inline std::string built_url;
};

class ServerRun : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, because run needs to know how to make a
    // connection object for the type of the app.
    static void SetUpTestSuite() {
        detail::register_connection_factory(typeid(Served), [] { return std::make_shared<Served>(); });
    }
    Served app;
    // Makes run build the recording factory, through which the option calls are observed.
    RunOptions options{.ServerFactory = factory_class<RecordingFactory>()};
};

TEST_F(ServerRun, DefaultRunMakesFourOptionCallsAndLogsStartAndShutdown) {
    test::LogCapture capture;
    // Port 0 lets the system choose a free port, so tests do not collide. The URL still shows the
    // 0 that was passed.
    app.run("127.0.0.1", 0, options);
    EXPECT_EQ(RecordingFactory::built_url, "ws://127.0.0.1:0");
    EXPECT_EQ(RecordingFactory::calls,
              (std::vector<std::string>{"allowNullOrigin=1", "maxMessagePayloadSize=16777216 maxFramePayloadSize=16777216",
                                        "perMessageCompressionAccept", "autoPingInterval=20 autoPingTimeout=10"}));
    std::vector<std::string> root_lines;
    for (auto& r : capture.records())
        if (r.logger == "root") root_lines.push_back(r.text);
    // A stop of the loop ends serving without the interrupt line.
    EXPECT_EQ(root_lines, (std::vector<std::string>{"Server starting on ws://127.0.0.1:0", "Server shutdown complete."}));
}

// A size of 0 and a missing keepalive interval leave out their option calls altogether, so four
// calls become two. Naming origins puts both origin settings into a single call, with the null
// origin off.
TEST_F(ServerRun, FalseValuesSetNoLimitAndNoPingsAndOriginsTurnTheNullOriginOff) {
    options.max_message_size = 0;
    options.keepalive_interval = std::nullopt;
    options.allowed_origins = {"https://a.example", "https://b.example"};
    app.run("127.0.0.1", 0, options);
    EXPECT_EQ(RecordingFactory::calls,
              (std::vector<std::string>{"allowedOrigins=2 allowNullOrigin=0", "perMessageCompressionAccept"}));
}

TEST_F(ServerRun, RunSslMakesFiveOptionCallsWithoutCompression) {
    // The process id in the name keeps test processes running at the same time out of each other's
    // files.
    auto dir = std::filesystem::temp_directory_path() / ("corvane-run-ssl-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
    // Needs the openssl program on the path. The -nodes flag leaves the key without a passphrase,
    // so loading it does not stop to ask for one.
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                                key + " -out " + cert + " -days 1 -subj /CN=localhost 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    test::LogCapture capture;
    app.run_ssl("::1", 0, key, cert, options);
    EXPECT_EQ(RecordingFactory::built_url, "wss://::1:0");
    // Compared with the plain run, masking and fragment size are set first, each in a call of its
    // own, and the compression call is absent. The remaining three are the same.
    EXPECT_EQ(RecordingFactory::calls,
              (std::vector<std::string>{"requireMaskedClientFrames=1", "autoFragmentSize=65536", "allowNullOrigin=1",
                                        "maxMessagePayloadSize=16777216 maxFramePayloadSize=16777216",
                                        "autoPingInterval=20 autoPingTimeout=10"}));
    EXPECT_EQ(capture.records().front().text, "Server starting on wss://::1:0");
    std::filesystem::remove_all(dir);
}

// The key and certificate are loaded before the factory is constructed and before the start line
// is logged, so a failure leaves neither trace.
TEST_F(ServerRun, ABadKeyFileFailsBeforeAnyFactoryIsBuilt) {
    // The static still holds the URL of an earlier test, which would look like a factory built
    // here.
    RecordingFactory::built_url.clear();
    test::LogCapture capture;
    EXPECT_ANY_THROW(app.run_ssl("127.0.0.1", 0, "/nonexistent/key.pem", "/nonexistent/cert.pem", options));
    EXPECT_EQ(RecordingFactory::built_url, "");
    EXPECT_TRUE(capture.records().empty());
}

}  // namespace
}  // namespace corvane

// The frame scanner marks a message ready only when the WebSocket stream can read it whole from
// what has arrived without an error: every frame the stream would refuse, or that is not all
// there, is left to the stream's own asynchronous read.
#include "websocket/transport/frame_scanner.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace corvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t fin = 0x80, text = 0x1, binary = 0x2, continuation = 0x0, ping = 0x9;

// A client frame: first byte as given, payload masked with a fixed key unless `masked` is false.
// `wide` writes the length in the 16-bit form even when it would fit in 7 bits.
Bytes frame(std::uint8_t first, const std::string& payload, bool masked = true, bool wide = false) {
    Bytes out{first};
    const std::uint8_t mask_bit = masked ? 0x80 : 0;
    if (payload.size() < 126 && !wide) {
        out.push_back(static_cast<std::uint8_t>(mask_bit | payload.size()));
    } else {
        out.push_back(mask_bit | 126);
        out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(payload.size()));
    }
    const std::uint8_t key[4] = {0x11, 0x22, 0x33, 0x44};
    if (masked) out.insert(out.end(), key, key + 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
        out.push_back(static_cast<std::uint8_t>(payload[i]) ^ (masked ? key[i % 4] : 0));
    return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes cut(Bytes bytes, std::size_t n) {
    bytes.resize(bytes.size() - n);
    return bytes;
}

TEST(FrameScanner, OnlyWholeMessagesTheStreamAcceptsAreReady) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::int64_t ready;  // what the first message reads as
    };
    const std::string big(300, 'x');
    const Case cases[] = {
        {"binary", frame(fin | binary, "abc"), 3},
        {"empty text", frame(fin | text, ""), 0},
        {"text, valid UTF-8", frame(fin | text, "caf\xc3\xa9"), 5},
        {"16-bit length", frame(fin | binary, big), 300},
        {"text, invalid UTF-8", frame(fin | text, "caf\xc3"), -1},
        {"unmasked", frame(fin | binary, "abc", false), -1},
        {"compressed (RSV1)", frame(fin | 0x40 | binary, "abc"), -1},
        {"length not in its shortest form", frame(fin | binary, "abc", true, true), -1},
        {"larger than the message limit", frame(fin | binary, std::string(1001, 'x')), -1},
        {"first of several frames", frame(binary, "abc"), -1},
        {"control frame", frame(fin | ping, "p"), -1},
        {"payload not all here", cut(frame(fin | binary, "abcdef"), 1), -1},
    };
    for (const auto& c : cases) {
        detail::FrameScanner scanner(1000);
        scanner.feed(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(scanner.ready_message_size(), c.ready) << c.name;
    }
}

TEST(FrameScanner, FollowsMessagesAcrossReadsFragmentsAndControlFrames) {
    detail::FrameScanner scanner(0);
    const Bytes first = frame(fin | binary, "one");
    const Bytes split = frame(fin | binary, "two");
    // The header arrives alone, then the payload: ready once all of it is here.
    scanner.feed(first.data(), first.size());
    scanner.feed(split.data(), 2);
    EXPECT_EQ(scanner.ready_message_size(), 3);
    scanner.message_read();
    EXPECT_EQ(scanner.ready_message_size(), -1);
    scanner.feed(split.data() + 2, split.size() - 2);
    EXPECT_EQ(scanner.ready_message_size(), 3);
    scanner.message_read();

    // A payload split over two reads, a fragmented message and a ping before a message are the
    // stream's to read; the message after each is ready.
    const Bytes payload_split = frame(fin | binary, "three");
    scanner.feed(payload_split.data(), 9);
    scanner.feed(payload_split.data() + 9, payload_split.size() - 9);
    EXPECT_EQ(scanner.ready_message_size(), -1);
    const Bytes rest = join({frame(fin | binary, "four"), frame(text, "fi"), frame(fin | continuation, "ve"),
                             frame(fin | text, "six"), frame(fin | ping, ""), frame(fin | binary, "seven")});
    scanner.feed(rest.data(), rest.size());
    for (std::int64_t expected : {-1, 4, -1, 3, -1}) {
        EXPECT_EQ(scanner.ready_message_size(), expected);
        scanner.message_read();
    }
    EXPECT_EQ(scanner.ready_message_size(), -1);  // all read
}

TEST(FrameScanner, ALongStreamOfSmallMessagesKeepsBeingFollowed) {
    detail::FrameScanner scanner(0);
    const Bytes one = frame(fin | binary, "m");
    // Each read ends inside the payload of the next frame, so some frame is always pending.
    for (int i = 0; i < 1000; ++i) {
        Bytes chunk = join({Bytes(one.begin() + 6, one.end()), Bytes(one.begin(), one.begin() + 6)});
        if (i == 0) chunk = Bytes(one.begin(), one.begin() + 6);
        scanner.feed(chunk.data(), chunk.size());
        if (i > 0) {
            EXPECT_EQ(scanner.ready_message_size(), -1);  // its payload came in a later read
            scanner.message_read();
        }
    }
}

// Frames the stream would let pass although the protocol forbids them are the scanner's to
// catch: a 64-bit length with its top bit set, a Close code above 4999.
TEST(FrameScanner, FlagsFramesTheStreamWouldLetPass) {
    auto close = [](unsigned code) {
        return frame(fin | 0x8, std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)});
    };
    auto wide_length = [](std::uint8_t top) {
        return Bytes{fin | binary, 0x80 | 127, top, 0, 0, 0, 0, 0, 0, 0x10, 0x11, 0x22, 0x33, 0x44};
    };
    struct Case {
        const char* name;
        Bytes bytes;
        std::uint16_t violation;
        bool close_seen;
    };
    const Case cases[] = {
        {"close 1000", close(1000), 0, true},
        {"close 4999", close(4999), 0, true},
        {"close 5000", close(5000), 1002, true},
        {"close 65535", close(65535), 1002, true},
        {"64-bit length", wide_length(0x00), 0, false},
        {"64-bit length, top bit set", wide_length(0x80), 1002, false},
        {"text", frame(fin | text, "hello"), 0, false},
    };
    for (const auto& c : cases) {
        detail::FrameScanner scanner(0);
        scanner.feed(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(scanner.violation(), c.violation) << c.name;
        EXPECT_EQ(scanner.close_seen(), c.close_seen) << c.name;
    }
}

struct RecordingTaker : detail::MessageTaker {
    bool open = true;
    std::vector<std::pair<std::string, bool>> taken;
    bool taking() const override { return open; }
    void take(std::vector<std::uint8_t> payload, bool isBinary) override {
        taken.emplace_back(std::string(payload.begin(), payload.end()), isBinary);
    }
    std::vector<std::size_t> ends;  // how many were taken when each read's last one was
    void taken_all() override { ends.push_back(taken.size()); }
    void after_replies(boost::asio::any_completion_handler<void()> then) override { std::move(then)(); }
};

// Reads the whole plain messages at the front of each read are taken from; what follows the
// first frame not taken stays for the stream, moved to the front of the read and followed as
// before.
TEST(FrameScanner, TakesThePlainMessagesAtTheFrontOfAReadAndLeavesTheRest) {
    using Taken = std::vector<std::pair<std::string, bool>>;
    struct Case {
        const char* name;
        std::vector<Bytes> reads;
        Taken taken;
        std::vector<Bytes> left;  // what each read leaves for the stream
        bool open = true;
    };
    const std::string odd(301, 'q');  // unmasked eight bytes at a time, and five alone
    const Bytes a = frame(fin | binary, "a"), b = frame(fin | text, "caf\xc3\xa9"), big = frame(fin | binary, odd);
    const Bytes pinged = frame(fin | ping, "p"), bad_text = frame(fin | text, "\xff"), first = frame(text, "x");
    const Bytes last = frame(fin | continuation, "y"), empty = frame(fin | text, "");
    const Case cases[] = {
        {"all plain", {join({a, b, big, empty})}, {{"a", true}, {"caf\xc3\xa9", false}, {odd, true}, {"", false}}, {{}}},
        {"a ping stops the taking", {join({a, pinged, b})}, {{"a", true}}, {join({pinged, b})}},
        {"invalid text is the stream's to fail", {join({bad_text, a})}, {}, {join({bad_text, a})}},
        {"too large", {frame(fin | binary, std::string(1001, 'x'))}, {}, {frame(fin | binary, std::string(1001, 'x'))}},
        {"a frame split over reads goes to the stream, the read after it is taken again",
         {join({a, cut(b, 3)}), Bytes(b.end() - 3, b.end()), a},
         {{"a", true}, {"a", true}},
         {cut(b, 3), Bytes(b.end() - 3, b.end()), {}}},
        {"a fragmented message goes to the stream whole",
         {join({first}), join({a}), join({last}), a},
         {{"a", true}},
         {first, a, last, {}}},
        {"nothing is taken from a closing connection", {a}, {}, {a}, false},
    };
    for (const auto& c : cases) {
        detail::FrameScanner scanner(1000);
        RecordingTaker taker;
        taker.open = c.open;
        scanner.take_messages(&taker);
        for (std::size_t i = 0; i < c.reads.size(); ++i) {
            Bytes read = c.reads[i];
            const std::size_t taken_before = taker.taken.size(), ends_before = taker.ends.size();
            const std::size_t left = scanner.read_into(read.data(), read.size());
            EXPECT_EQ(Bytes(read.begin(), read.begin() + static_cast<std::ptrdiff_t>(left)), c.left[i])
                << c.name << ", read " << i;
            // Told once after a read that took any, after its last; not after one that took none.
            const bool took = taker.taken.size() > taken_before;
            EXPECT_EQ(taker.ends.size(), ends_before + (took ? 1 : 0)) << c.name << ", read " << i;
            if (took && !taker.ends.empty()) {
                EXPECT_EQ(taker.ends.back(), taker.taken.size()) << c.name;
            }
        }
        EXPECT_EQ(taker.taken, c.taken) << c.name;
    }
}

}  // namespace
}  // namespace corvane

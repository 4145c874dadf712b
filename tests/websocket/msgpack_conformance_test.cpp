// The codec against the msgpack-test-suite npm package (installed by scripts/install-deps.sh):
// every listed encoding of a value decodes to that value, and what we write for the value is
// one of the listed encodings.
#include "websocket/codec/msgpack_reader.hpp"
#include "websocket/codec/msgpack_writer.hpp"

#include "support/test_servers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace corvane::detail {
namespace {

// The setting is asked first, so it overrides the path fixed at build time. With neither present
// the result is empty, which the test below treats as a suite that is not installed.
std::string suite_path() {
    if (auto env = test::setting("CORVANE_MSGPACK_TEST_SUITE"); !env.empty()) return env;
#ifdef CORVANE_MSGPACK_TEST_SUITE
    return CORVANE_MSGPACK_TEST_SUITE;
#else
    return {};
#endif
}

// "c4-02-00-ff" -> bytes
std::string from_hex(const std::string& text) {
    std::string out;
    // Each step covers two digits and a dash. The last group has no dash, so for "c4-02" the index
    // takes 0 and 3 and then stops at 6, past the end.
    for (std::size_t i = 0; i < text.size(); i += 3)
        out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

std::vector<std::uint8_t> hex_bytes(const std::string& text) {
    if (text.empty()) return {};
    std::string raw = from_hex(text);
    // The braces hold two iterators, which cannot become bytes themselves, so the vector is filled
    // from the range.
    return {raw.begin(), raw.end()};
}

// Writes lower-case digits with dashes between bytes, the form from_hex() takes, because the
// result is later compared with the suite's encodings as text.
std::string to_hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out += '-';
        out += {digits[c >> 4], digits[c & 15]};
    }
    return out;
}

// Appends the lowest bytes of v, most significant first: 0x0102 with two bytes is shifted by 8 and
// then by 0, giving 01 02.
void big_endian(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The payload of a timestamp ext (type -1) in its shortest form: 32-bit seconds, 30-bit
// nanoseconds with 34-bit seconds, or 32-bit nanoseconds with signed 64-bit seconds.
Value timestamp_value(std::int64_t seconds, std::uint32_t nanos) {
    std::vector<std::uint8_t> payload;
    if (nanos == 0 && seconds >= 0 && seconds <= 0xffffffffLL) {
        big_endian(payload, static_cast<std::uint64_t>(seconds), 4);
    } else if (seconds >= 0 && seconds < (1LL << 34)) {
        // The nanoseconds take the upper 30 bits and the seconds the lower 34. One second and one
        // nanosecond give 00 00 00 04 00 00 00 01.
        big_endian(payload, (std::uint64_t{nanos} << 34) | static_cast<std::uint64_t>(seconds), 8);
    } else {
        // Here the nanoseconds come first. Negative seconds always end up in this branch, and the
        // cast keeps their two's complement bits, so -1 becomes eight ff bytes.
        big_endian(payload, nanos, 4);
        big_endian(payload, static_cast<std::uint64_t>(seconds), 8);
    }
    // 0xff is the ext type -1 held in an unsigned byte.
    return Value::binary(std::move(payload), 0xff);
}

// Numbers without a minus sign go through the unsigned conversion, because values from 2^63 up to
// 2^64-1 do not fit a signed 64-bit integer.
Value bignum_value(const std::string& text) {
    if (text[0] == '-') return std::stoll(text);
    return std::stoull(text);
}

// The value a suite entry stands for, in corvane's value model.
Value expected_value(const Value& entry) {
    // Looked up before "number", so an entry with both keys is taken from its exact decimal text.
    if (entry.contains("bignum")) return bignum_value(entry["bignum"].get<std::string>());
    if (entry.contains("nil")) return nullptr;
    if (entry.contains("binary")) return Value::binary(hex_bytes(entry["binary"].get<std::string>()));
    if (entry.contains("timestamp"))
        return timestamp_value(entry["timestamp"][0].get<std::int64_t>(), entry["timestamp"][1].get<std::uint32_t>());
    if (entry.contains("ext"))
        return Value::binary(hex_bytes(entry["ext"][1].get<std::string>()),
                             static_cast<std::uint8_t>(entry["ext"][0].get<int>()));
    // These kinds already have the right form after JSON parsing and are used as they are.
    for (const char* key : {"bool", "number", "string", "array", "map"})
        if (entry.contains(key)) return entry[key];
    ADD_FAILURE() << "unknown suite entry " << entry.dump();
    return nullptr;
}

TEST(MsgpackConformance, SuiteEncodingsDecodeToTheirValueAndWeWriteAListedForm) {
    const std::string path = suite_path();
    if (path.empty() || !std::filesystem::exists(path)) {
        // FAIL leaves the test at once, so the skip below is reached only where the servers are
        // not required.
        if (test::servers_required()) FAIL() << "msgpack-test-suite not found at '" << path << "'";
        GTEST_SKIP() << "msgpack-test-suite not installed (run scripts/install-deps.sh)";
    }
    std::ifstream in(path);
    const Value suite = Value::parse(in);
    int entries = 0;
    for (const auto& [group, cases] : suite.items()) {
        for (const auto& entry : cases) {
            SCOPED_TRACE(group + " " + entry.dump());
            const Value expected = expected_value(entry);
            std::vector<std::string> listed;
            for (const auto& encoding : entry["msgpack"]) {
                listed.push_back(encoding.get<std::string>());
                const Value decoded = read_msgpack(from_hex(listed.back()));
                EXPECT_EQ(decoded, expected) << "decoding " << listed.back();
            }
            const std::string written = to_hex(pack_msgpack(expected));
            // The written form may be any of the listed ones; the suite does not say here which of
            // them is preferred.
            EXPECT_NE(std::find(listed.begin(), listed.end(), written), listed.end()) << "we write " << written;
            ++entries;
        }
    }
    // Guards against a suite that parses but holds few entries, in which case the loops would pass
    // without checking much.
    EXPECT_GT(entries, 50);
}

}  // namespace
}  // namespace corvane::detail

#include "websocket/codec/msgpack_reader.hpp"

#include "util/decode_budget.hpp"
#include "util/map_builder.hpp"
#include "util/utf8.hpp"

#include <corvane/errors.hpp>

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

namespace corvane::detail {
namespace {

class MsgpackReader {
public:
    MsgpackReader(std::string_view bytes, std::size_t budget)
        : p_(reinterpret_cast<const unsigned char*>(bytes.data())), end_(p_ + bytes.size()), budget_(budget) {}

    bool over_budget() const { return over_budget_; }

    // Depth counts the containers around a value, so the outermost one is read at 0.
    Value read_document() {
        Value v = read_value(0);
        if (p_ != end_) fail("extra data after the value");
        return v;
    }

    // The message's members are read at the depth `read_document` reads them at, so the same
    // limits hold; a repeated member takes its last value, as in a map.
    std::optional<CallRecord> read_plain_call() {
        // Only the three map headers go on: 0x80 to 0x8f hold the count in the low four bits, 0xde
        // and 0xdf are followed by it.
        const auto b = take<std::uint8_t>();
        std::size_t n = 0;
        if ((b & 0xf0) == 0x80) n = b & 0x0f;
        else if (b == 0xde) n = take<std::uint16_t>();
        else if (b == 0xdf) n = take<std::uint32_t>();
        else return std::nullopt;
        // A member takes at least two bytes, one for its key and one for its value, so an
        // impossible count fails before the loop.
        need(n * 2);
        std::optional<CallRecord> call(std::in_place);
        PlainCallMembers members(*call);
        // On false the type byte is already consumed, unlike in the JSON reader, so the value
        // cannot be read again afterwards.
        auto read_name = [this](std::string& name) {
            const auto length = str_length(take<std::uint8_t>());
            if (!length) return false;
            name = checked_text(*length);
            return true;
        };
        auto read_member_value = [this] { return read_value(1); };
        for (std::size_t i = 0; i < n; ++i) {
            // The key is a view into the input, so it stays valid while the value is read.
            if (!members.take(read_key_text(), read_name, read_member_value)) return std::nullopt;
        }
        if (p_ != end_ || !members.complete()) return std::nullopt;
        return call;
    }

private:
    // Being `[[noreturn]]`, it may end a function that returns a value, as in the default case of
    // `read_value`.
    [[noreturn]] void fail(const std::string& what) { throw MsgpackDecodeError(what); }

    void need(std::size_t n) {
        // The cursor never passes `end_`, so the difference is not negative and the cast keeps its
        // value.
        if (static_cast<std::size_t>(end_ - p_) < n) fail("unexpected end of data");
    }

    // Charged before the memory is taken: a container's slots before they are reserved.
    void charge(std::size_t bytes) {
        if (!budget_.take(bytes)) refuse();
    }
    void charge(std::size_t count, std::size_t each) {
        if (!budget_.take(count, each)) refuse();
    }
    [[noreturn]] void refuse() {
        over_budget_ = true;
        fail(budget_.refusal());
    }

    template <class T>
    T take() {
        need(sizeof(T));
        T v;
        // Copied rather than read through a cast pointer, because a number may start at any
        // address.
        std::memcpy(&v, p_, sizeof(T));
        p_ += sizeof(T);
        if constexpr (sizeof(T) > 1) v = big_endian(v);
        return v;
    }

    template <class T>
    static T big_endian(T v) {
        using U = std::make_unsigned_t<T>;
        // Swapped as unsigned bits and copied back, so signed types work too: after 0xd1 the bytes
        // ff 38 give 0xFF38, which is -200.
        U u;
        std::memcpy(&u, &v, sizeof u);
        if constexpr (std::endian::native == std::endian::little) u = byteswap(u);
        std::memcpy(&v, &u, sizeof u);
        return v;
    }

    template <class U>
    static U byteswap(U u) {
        if constexpr (sizeof(U) == 2) return __builtin_bswap16(u);
        else if constexpr (sizeof(U) == 4) return __builtin_bswap32(u);
        else return __builtin_bswap64(u);
    }

    // Returns a view of the input, not a copy; callers that keep the bytes copy them.
    std::string_view take_span(std::size_t n) {
        need(n);
        std::string_view s(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        return s;
    }

    std::string_view checked_text(std::size_t n) {
        auto s = take_span(n);
        if (first_invalid_utf8(s) != s.size()) fail("str value is not valid UTF-8");
        return s;
    }

    Value read_str(std::size_t n) {
        charge(DecodeBudget::block + n);
        return Value(checked_text(n));
    }

    Value read_bin(std::size_t n) {
        charge(DecodeBudget::block + n);
        auto s = take_span(n);
        return Value::binary(std::vector<std::uint8_t>(s.begin(), s.end()));
    }

    Value read_ext(std::size_t n) {
        auto type = take<std::int8_t>();
        charge(DecodeBudget::block + n);
        auto s = take_span(n);
        return Value::binary(std::vector<std::uint8_t>(s.begin(), s.end()), static_cast<std::uint8_t>(type));
    }

    Value read_array(std::size_t n, int depth) {
        if (depth >= max_nesting_depth) fail("nesting deeper than " + std::to_string(max_nesting_depth) + " levels");
        // Each element takes at least one byte: a count beyond the remaining bytes is a lie.
        need(n);
        charge(DecodeBudget::block);
        charge(n, DecodeBudget::slot);
        Value v = Value::array();
        auto& arr = v.get_ref<Value::array_t&>();
        arr.reserve(n);
        for (std::size_t i = 0; i < n; ++i) arr.push_back(read_value(depth + 1));
        return v;
    }

    Value read_map(std::size_t n, int depth) {
        if (depth >= max_nesting_depth) fail("nesting deeper than " + std::to_string(max_nesting_depth) + " levels");
        need(n * 2);
        charge(DecodeBudget::block);
        charge(n, DecodeBudget::slot + DecodeBudget::member);
        Value v = Value::object();
        auto& obj = v.get_ref<Value::object_t&>();
        obj.reserve(n);
        MapBuilder members(obj);
        for (std::size_t i = 0; i < n; ++i) {
            std::string key = read_key();
            members.insert(std::move(key), read_value(depth + 1));
        }
        return v;
    }

    // The length of a str whose first byte is `b` (reading the length bytes that follow it);
    // nothing when `b` starts another type.
    std::optional<std::size_t> str_length(std::uint8_t b) {
        // The low five bits are the length: 0xa5 starts a str of 5 bytes.
        if ((b & 0xe0) == 0xa0) return b & 0x1f;
        if (b == 0xd9) return take<std::uint8_t>();
        if (b == 0xda) return take<std::uint16_t>();
        if (b == 0xdb) return take<std::uint32_t>();
        return std::nullopt;
    }

    // A map key: a str, read straight into its text.
    std::string_view read_key_text() {
        const auto n = str_length(take<std::uint8_t>());
        if (!n) fail("map key is not a str");
        return checked_text(*n);
    }

    std::string read_key() {
        const std::string_view text = read_key_text();
        charge(text.size());
        return std::string(text);
    }

    Value read_value(int depth) {
        auto b = take<std::uint8_t>();
        // Bytes up to 0x7f are the number itself.
        if (b <= 0x7f) return Value(static_cast<std::uint64_t>(b));
        // Read as a signed byte: 0xff is -1 and 0xe0 is -32.
        if (b >= 0xe0) return Value(static_cast<std::int64_t>(static_cast<std::int8_t>(b)));
        if ((b & 0xf0) == 0x80) return read_map(b & 0x0f, depth);
        if ((b & 0xf0) == 0x90) return read_array(b & 0x0f, depth);
        // Takes length bytes only when `b` starts a str, so for other types the cursor still
        // stands right behind `b`.
        if (auto n = str_length(b)) return read_str(*n);
        // What is left is 0xc0 to 0xdf without the str types. The cases cover these except 0xc1,
        // which is why the default can name it.
        switch (b) {
            case 0xc0: return Value(nullptr);
            case 0xc2: return Value(false);
            case 0xc3: return Value(true);
            case 0xc4: return read_bin(take<std::uint8_t>());
            case 0xc5: return read_bin(take<std::uint16_t>());
            case 0xc6: return read_bin(take<std::uint32_t>());
            case 0xc7: return read_ext(take<std::uint8_t>());
            case 0xc8: return read_ext(take<std::uint16_t>());
            case 0xc9: return read_ext(take<std::uint32_t>());
            case 0xca: {
                // Taken as an integer so that the byte order is put right before the bits are read
                // as a float. Widening to double is exact.
                auto bits = take<std::uint32_t>();
                float f;
                std::memcpy(&f, &bits, 4);
                return Value(static_cast<double>(f));
            }
            case 0xcb: {
                auto bits = take<std::uint64_t>();
                double d;
                std::memcpy(&d, &bits, 8);
                return Value(d);
            }
            case 0xcc: return Value(static_cast<std::uint64_t>(take<std::uint8_t>()));
            case 0xcd: return Value(static_cast<std::uint64_t>(take<std::uint16_t>()));
            case 0xce: return Value(static_cast<std::uint64_t>(take<std::uint32_t>()));
            case 0xcf: return Value(take<std::uint64_t>());
            // The sender's form decides the type: a positive number sent in a signed form stays
            // signed.
            case 0xd0: return Value(static_cast<std::int64_t>(take<std::int8_t>()));
            case 0xd1: return Value(static_cast<std::int64_t>(take<std::int16_t>()));
            case 0xd2: return Value(static_cast<std::int64_t>(take<std::int32_t>()));
            case 0xd3: return Value(take<std::int64_t>());
            // These five types imply their data length, so no length byte follows.
            case 0xd4: return read_ext(1);
            case 0xd5: return read_ext(2);
            case 0xd6: return read_ext(4);
            case 0xd7: return read_ext(8);
            case 0xd8: return read_ext(16);
            case 0xdc: return read_array(take<std::uint16_t>(), depth);
            case 0xdd: return read_array(take<std::uint32_t>(), depth);
            case 0xde: return read_map(take<std::uint16_t>(), depth);
            case 0xdf: return read_map(take<std::uint32_t>(), depth);
            default: fail("reserved type byte 0xc1");
        }
    }

    const unsigned char* p_;
    const unsigned char* end_;
    DecodeBudget budget_;
    bool over_budget_ = false;
};

}  // namespace

Value read_msgpack(std::string_view bytes, std::size_t budget) { return MsgpackReader(bytes, budget).read_document(); }

std::optional<CallRecord> read_plain_call(std::string_view bytes, std::size_t budget) {
    MsgpackReader reader(bytes, budget);
    try {
        return reader.read_plain_call();
    } catch (const MsgpackDecodeError&) {
        if (reader.over_budget()) throw;  // the general reader would spend as much to refuse it
        return std::nullopt;
    }
}

}  // namespace corvane::detail

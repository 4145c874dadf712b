/*
 * Encodes values as MessagePack by appending to a string the caller owns. `MsgpackWriter::write`
 * recurses through arrays and objects, putting a header with the count before the contents and
 * choosing the shortest header the size allows. `MsgpackMapWriter` uses the same writer to emit a
 * map in pieces: its constructor writes the header, then each `add` writes one key and value. The
 * writer holds nothing but the reference to the output, so a fresh one can be made for each step.
 * Nothing is taken back on an error, so bytes written before a throw stay in the string.
 */
#include "websocket/codec/msgpack_writer.hpp"

#include <corvane/errors.hpp>

#include <bit>
#include <cstdint>
#include <cstring>

namespace corvane::detail {
namespace {

class MsgpackWriter {
public:
    explicit MsgpackWriter(std::string& out) : out_(out) {}

    // `depth` counts the containers around `v`, as in the MessagePack reader, so both sides accept
    // the same number of levels.
    void write(const Value& v, int depth) {
        switch (v.type()) {
            case Value::value_t::null: byte(0xc0); break;
            case Value::value_t::boolean: byte(v.get<bool>() ? 0xc3 : 0xc2); break;
            case Value::value_t::number_unsigned: write_unsigned(v.get<std::uint64_t>()); break;
            case Value::value_t::number_integer: write_signed(v.get<std::int64_t>()); break;
            case Value::value_t::number_float: {
                byte(0xcb);
                // The bits go out as a big-endian integer: 1.0 becomes cb 3f f0 and six zero
                // bytes.
                big_endian(std::bit_cast<std::uint64_t>(v.get<double>()));
                break;
            }
            case Value::value_t::string: write_str(v.get_ref<const std::string&>()); break;
            case Value::value_t::binary: write_bin(v.get_binary()); break;
            case Value::value_t::array: {
                // Tested before the header is written and before going deeper, which bounds the
                // recursion.
                check_depth(depth);
                const auto& arr = v.get_ref<const Value::array_t&>();
                header(arr.size(), 0x90, 0xdc, 0xdd);
                for (const auto& item : arr) write(item, depth + 1);
                break;
            }
            case Value::value_t::object: {
                check_depth(depth);
                const auto& obj = v.get_ref<const Value::object_t&>();
                header(obj.size(), 0x80, 0xde, 0xdf);
                for (const auto& [key, item] : obj) {
                    write_str(key);
                    write(item, depth + 1);
                }
                break;
            }
            // A discarded value is still written, as nil, so that the count in the enclosing
            // header stays true.
            case Value::value_t::discarded: byte(0xc0); break;
        }
    }

    // Shared by arrays and maps, which differ only in the three type bytes. A map of 3 entries
    // gives 83, one of 20 gives de 00 14.
    void header(std::size_t n, unsigned fix, unsigned b16, unsigned b32) {
        if (n <= 15) byte(fix | static_cast<unsigned>(n));
        else if (n <= 0xffff) { byte(b16); big_endian(static_cast<std::uint16_t>(n)); }
        else { byte(b32); big_endian(static_cast<std::uint32_t>(n)); }
    }

    // The length counts bytes, not characters. 31 bytes still fit the one-byte header bf; 32 need
    // d9 20.
    void write_str(std::string_view s) {
        const auto n = s.size();
        if (n <= 31) byte(0xa0 | static_cast<unsigned>(n));
        else if (n <= 0xff) { byte(0xd9); byte(static_cast<unsigned>(n)); }
        else if (n <= 0xffff) { byte(0xda); big_endian(static_cast<std::uint16_t>(n)); }
        else { byte(0xdb); big_endian(static_cast<std::uint32_t>(n)); }
        out_.append(s);
    }

private:
    static void check_depth(int depth) {
        if (depth >= max_nesting_depth)
            throw ValueError("value nested deeper than " + std::to_string(max_nesting_depth) + " levels");
    }

    // Keeps the low eight bits, so callers pass values that fit in a byte.
    void byte(unsigned b) { out_.push_back(static_cast<char>(b)); }

    template <class U>
    void big_endian(U u) {
        // Swaps only on little-endian machines; on big-endian ones the bytes already lie in the
        // order they are sent in.
        if constexpr (std::endian::native == std::endian::little) {
            if constexpr (sizeof(U) == 2) u = __builtin_bswap16(u);
            else if constexpr (sizeof(U) == 4) u = __builtin_bswap32(u);
            else if constexpr (sizeof(U) == 8) u = __builtin_bswap64(u);
        }
        char buf[sizeof(U)];
        std::memcpy(buf, &u, sizeof(U));
        out_.append(buf, sizeof(U));
    }

    void write_unsigned(std::uint64_t n) {
        // Tried from narrow to wide, so the first match is the shortest form: 127 is 7f, 200 is cc
        // c8, 256 is cd 01 00.
        if (n <= 0x7f) byte(static_cast<unsigned>(n));
        else if (n <= 0xff) { byte(0xcc); byte(static_cast<unsigned>(n)); }
        else if (n <= 0xffff) { byte(0xcd); big_endian(static_cast<std::uint16_t>(n)); }
        else if (n <= 0xffffffffULL) { byte(0xce); big_endian(static_cast<std::uint32_t>(n)); }
        else { byte(0xcf); big_endian(n); }
    }

    void write_signed(std::int64_t n) {
        // Non-negative numbers take the unsigned forms, so 5 packs to the same byte whether the
        // value holds it signed or unsigned.
        if (n >= 0) return write_unsigned(static_cast<std::uint64_t>(n));
        // Cut to eight bits before widening, so the sign does not spread: -5 becomes fb. -200
        // needs two bytes and becomes d1 ff 38.
        if (n >= -32) byte(static_cast<unsigned>(static_cast<std::uint8_t>(n)));
        else if (n >= INT8_MIN) { byte(0xd0); byte(static_cast<std::uint8_t>(n)); }
        else if (n >= INT16_MIN) { byte(0xd1); big_endian(static_cast<std::uint16_t>(n)); }
        else if (n >= INT32_MIN) { byte(0xd2); big_endian(static_cast<std::uint32_t>(n)); }
        else { byte(0xd3); big_endian(static_cast<std::uint64_t>(n)); }
    }

    void write_bin(const Bytes& b) {
        const auto n = b.size();
        if (b.has_subtype()) {
            // The signed cast undoes the reader's unsigned one: subtype 255 goes out as type -1.
            write_ext_header(n, static_cast<std::int8_t>(b.subtype()));
        } else if (n <= 0xff) { byte(0xc4); byte(static_cast<unsigned>(n)); }
        else if (n <= 0xffff) { byte(0xc5); big_endian(static_cast<std::uint16_t>(n)); }
        else { byte(0xc6); big_endian(static_cast<std::uint32_t>(n)); }
        out_.append(reinterpret_cast<const char*>(b.data()), n);
    }

    void write_ext_header(std::size_t n, std::int8_t type) {
        // Five sizes have a type byte of their own and need no length. Others, 0 included, spell
        // it out: 3 bytes of type 5 start with c7 03 05.
        switch (n) {
            case 1: byte(0xd4); break;
            case 2: byte(0xd5); break;
            case 4: byte(0xd6); break;
            case 8: byte(0xd7); break;
            case 16: byte(0xd8); break;
            default:
                if (n <= 0xff) { byte(0xc7); byte(static_cast<unsigned>(n)); }
                else if (n <= 0xffff) { byte(0xc8); big_endian(static_cast<std::uint16_t>(n)); }
                else { byte(0xc9); big_endian(static_cast<std::uint32_t>(n)); }
        }
        // The type follows the length, and `write_bin` appends the data right after it.
        byte(static_cast<std::uint8_t>(type));
    }

    std::string& out_;
};

}  // namespace

void write_msgpack(const Value& value, std::string& out) { MsgpackWriter(out).write(value, 0); }

std::string pack_msgpack(const Value& value) {
    std::string out;
    out.reserve(256);  // most replies fit: one allocation
    write_msgpack(value, out);
    return out;
}

// The count goes out before any field and is not checked later: `add` must be called exactly
// `field_count` times, or the map does not match its header.
MsgpackMapWriter::MsgpackMapWriter(std::string& out, std::size_t field_count) : out_(out) {
    MsgpackWriter(out_).header(field_count, 0x80, 0xde, 0xdf);
}

MsgpackMapWriter& MsgpackMapWriter::add(std::string_view key, const Value& value) {
    MsgpackWriter writer(out_);
    writer.write_str(key);
    // Starts at depth 1 because the map itself takes level 0, so the nesting limit is the same as
    // for a whole map value.
    writer.write(value, 1);
    return *this;
}

// Writes the text straight from the view, without building a `Value` for it.
MsgpackMapWriter& MsgpackMapWriter::add(std::string_view key, std::string_view text) {
    MsgpackWriter writer(out_);
    writer.write_str(key);
    writer.write_str(text);
    return *this;
}

}  // namespace corvane::detail

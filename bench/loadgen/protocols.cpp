/*
 * Builds the bytes of each call and interprets the answers for the supported wire protocols,
 * behind one Protocol interface. make_protocol picks the class by mode, and its constructor
 * prepares as much of the frame as it can, so that append_call mostly copies bytes and fills in an
 * id. Ids are id_base plus the sequence number modulo id_range; on_message reads them back from
 * the answer and returns the reduced number, or -1 if none is found. Large payloads are not copied
 * but handed out through blob, to be sent right after the bytes from append_call.
 */
#include "protocols.hpp"

#include <charconv>
#include <cstring>
#include <stdexcept>

namespace loadgen {
namespace {

// The result must have exactly six digits for every seq, because Template overwrites a fixed
// six-character gap.
std::string six_digits(std::uint32_t seq) { return std::to_string(id_base + seq % id_range); }

// A payload prepared once with a six-digit id placeholder, so that a call is a copy and a patch.
class Template {
public:
    // at_ is computed from the finished frame, so frame_ has to be declared first. For a 100-byte
    // frame with one byte after the id, the gap starts at 93.
    Template(const std::string& before, const std::string& after, Opcode op)
        : frame_(frame_header(op, before.size() + 6 + after.size()) + before + "000000" + after),
          at_(frame_.size() - after.size() - 6) {}
    void append(std::string& out, std::uint32_t seq) const {
        const std::size_t start = out.size();
        out += frame_;
        auto digits = six_digits(seq);
        // Patches the copy in out, whose earlier contents may be other frames; the template stays
        // unchanged.
        std::memcpy(out.data() + start + at_, digits.data(), 6);
    }
    std::size_t payload_size() const { return frame_.size() - header_size(); }

private:
    std::size_t header_size() const { return (frame_[1] & 0x7F) < 126 ? 6 : (frame_[1] & 0x7F) == 126 ? 8 : 14; }
    std::string frame_;
    std::size_t at_;
};

std::int64_t digits_after(std::string_view text, std::string_view key) {
    auto at = text.find(key);
    if (at == std::string_view::npos) return -1;
    std::int64_t v = 0;
    const char* first = text.data() + at + key.size();
    auto [ptr, ec] = std::from_chars(first, text.data() + text.size(), v);
    // from_chars skips no blanks, so the number must follow the key directly.
    if (ec != std::errc() || ptr == first) return -1;
    // Undoes id_base and reduces with a bit mask, which works as a modulo only if id_range is a
    // power of two.
    return (v - id_base) & (id_range - 1);
}

// The integer following a MessagePack key; -1 when absent.
std::int64_t msgpack_int_after(std::string_view bytes, std::string_view key) {
    auto at = bytes.find(key);
    if (at == std::string_view::npos) return -1;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + at + key.size();
    const auto* end = reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size();
    auto big_endian = [&](int n) -> std::int64_t {
        // Needs the marker byte plus n value bytes; a cut-off message gives -1 instead of a read
        // past the end.
        if (end - p < n + 1) return -1;
        std::uint64_t v = 0;
        for (int i = 1; i <= n; ++i) v = (v << 8) | p[i];
        return static_cast<std::int64_t>(v);
    };
    if (p >= end) return -1;
    std::int64_t v;
    // Values below 0x80 are the number itself; 0xcc to 0xcf announce 1, 2, 4 or 8 big-endian
    // bytes, so cd 01 02 is 258. Other types, signed ones included, give -1.
    if (*p < 0x80) v = *p;
    else if (*p == 0xcc) v = big_endian(1);
    else if (*p == 0xcd) v = big_endian(2);
    else if (*p == 0xce) v = big_endian(4);
    else if (*p == 0xcf) v = big_endian(8);
    else return -1;
    return v < 0 ? -1 : (v - id_base) & (id_range - 1);
}

std::string msgpack_str(std::string_view s) {
    std::string out;
    // Up to 31 bytes the length sits in the marker, so "n" becomes a1 6e; up to 255 it takes a
    // byte of its own after d9.
    if (s.size() < 32) out.push_back(static_cast<char>(0xa0 | s.size()));
    else if (s.size() < 256) {
        out.push_back(static_cast<char>(0xd9));
        out.push_back(static_cast<char>(s.size()));
    } else throw std::invalid_argument("string too long for this load generator");
    return out.append(s);
}

// Joins pieces (g++ 12 warns wrongly about `"literal" + std::string` chains).
std::string cat(std::initializer_list<std::string_view> pieces) {
    std::string out;
    for (auto p : pieces) out.append(p);
    return out;
}

bool contains(std::string_view bytes, std::string_view what) { return bytes.find(what) != std::string_view::npos; }

// corvane: a call is {"funcName", "args", "callId"}; every answer is a MessagePack map.
class CorvaneCall : public Protocol {
public:
    // Only an upload carries a blob: other shapes must not fill one per connection.
    explicit CorvaneCall(const Options& o)
        : shape_(o.shape), arg_(o.arg), rows_(o.rows), blob_(o.shape == "upload" ? o.blob_size : 0, 'b') {
        std::string value = o.shape == "stream" ? std::to_string(o.rows) : "";
        if (o.format == "json") {
            // Returns the text on both sides of the id. It runs first with an empty value to
            // measure the overhead, then with the padding.
            auto wrap = [&](const std::string& v) {
                return std::pair{"{\"funcName\":\"" + o.func + "\",\"args\":" + args_json(v) + ",\"callId\":", "}"};
            };
            // Adds 6 for the id and 1 for the closing brace. With Showcase.echo, an argument named
            // value and size 73, the overhead is 57 + 7 = 64, leaving 9 letters of padding.
            if (o.shape == "call") value = padding_for(o.size, wrap("").first.size() + 6 + 1);
            auto [before, after] = wrap(value);
            call_.emplace(before, after, op_text);
        } else {
            // The id is packed as uint32 (0xce): fixed width, so every call has one size.
            auto wrap = [&](const std::string& v) {
                return cat({"\x83", msgpack_str("funcName"), msgpack_str(o.func), msgpack_str("args"), args_msgpack(v),
                            msgpack_str("callId"), "\xce"});
            };
            // The prefix already ends with the 0xce marker, so only the 4 id bytes are added.
            // Padding of 256 bytes or more makes msgpack_str throw.
            if (o.shape == "call") value = padding_for(o.size, wrap("").size() + 4);
            prefix_ = wrap(value);
            header_ = frame_header(op_binary, prefix_.size() + 4);
        }
        // The blob travels as a second binary message after the call, so it needs its own frame
        // header.
        if (shape_ == "upload") blob_header_ = frame_header(op_binary, blob_.size());
    }

    void append_call(std::string& out, std::uint32_t seq) override {
        if (call_) call_->append(out, seq);
        else {
            const std::uint32_t id = id_base + seq % id_range;
            out += header_;
            out += prefix_;
            // Highest byte first, as MessagePack stores integers.
            for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((id >> shift) & 0xFF));
        }
        if (shape_ == "upload") out += blob_header_;
    }
    std::string_view blob() const override { return shape_ == "upload" ? std::string_view(blob_) : std::string_view(); }

    Outcome on_message(const Message& m, std::string&) override {
        if (m.op != op_binary) return {};
        if (shape_ == "stream") {
            // The search includes the length byte, 0xaf for 15 characters, to match the whole
            // packed string. Only completion or an error ends a streamed call; items merely count
            // as rows.
            if (contains(m.payload, "\xafstream_complete"))
                return {Outcome::reply, msgpack_int_after(m.payload, "\xa6" "callId"), false};
            if (contains(m.payload, "\xabstream_item")) return {Outcome::row};
            // The literal is split because the e of error would otherwise be read as part of the
            // hex escape; the c of callId has the same problem.
            if (contains(m.payload, "\xa5" "error")) return {Outcome::reply, msgpack_int_after(m.payload, "\xa6" "callId"), true};
            return {};
        }
        return {Outcome::reply, msgpack_int_after(m.payload, "\xa6" "callId"), contains(m.payload, "\xa5" "error")};
    }

private:
    std::string args_json(const std::string& v) const {
        if (shape_ == "stream") return "{\"n\":" + v + "}";
        if (shape_ == "number") return "{\"" + arg_ + "\":1.5}";
        if (shape_ == "upload") return "{\"isBinary\":true,\"name\":\"bench\"}";
        return "{\"" + arg_ + "\":\"" + v + "\"}";
    }
    std::string args_msgpack(const std::string& v) const {
        // The count is written as a uint32 with a zero top byte, so it holds up to 16777215 rows;
        // 300 becomes 00 00 01 2c.
        if (shape_ == "stream")
            return cat({"\x81", msgpack_str("n"), "\xce",
                        std::string{char(0), char(rows_ >> 16), char(rows_ >> 8), char(rows_)}});
        // The float64 1.5, equal to the JSON form. Its zero bytes come from a std::string, since a
        // view made from a literal stops at the first zero.
        if (shape_ == "number") return cat({"\x81", msgpack_str(arg_), "\xcb\x3f\xf8", std::string(6, '\0')});
        if (shape_ == "upload")
            return cat({"\x82", msgpack_str("isBinary"), "\xc3", msgpack_str("name"), msgpack_str("bench")});
        return cat({"\x81", msgpack_str(arg_), msgpack_str(v)});
    }

    std::string shape_;
    std::string arg_;
    std::size_t rows_;
    // Set only for JSON; append_call uses its presence to choose the format.
    std::optional<Template> call_;
    std::string header_, prefix_;
    std::string blob_, blob_header_;
};

// JSON-RPC 2.0: {"jsonrpc":"2.0","method":M,"params":[V],"id":N}; answers carry "id".
class JsonRpc : public Protocol {
public:
    explicit JsonRpc(const Options& o)
        : call_(before(o, padding_for(o.size, before(o, "").size() + 6 + 1)), "}", op_text) {}
    void append_call(std::string& out, std::uint32_t seq) override { call_.append(out, seq); }
    Outcome on_message(const Message& m, std::string&) override {
        // An error answer still completes its call, so the connection can go on.
        return {Outcome::reply, digits_after(m.payload, "\"id\":"), contains(m.payload, "\"error\"")};
    }

private:
    static std::string before(const Options& o, const std::string& v) {
        return "{\"jsonrpc\":\"2.0\",\"method\":\"" + o.func + "\",\"params\":[\"" + v + "\"],\"id\":";
    }
    Template call_;
};

// Socket.IO (Engine.IO 4 over WebSocket): "42<id>[event,value]" asks, "43<id>[value]" answers.
class SocketIo : public Protocol {
public:
    // The overhead is 2 for "42", 6 for the id and the text after it with an empty value.
    explicit SocketIo(const Options& o)
        : call_("42", after(o, padding_for(o.size, 2 + 6 + after(o, "").size())), op_text) {}
    std::string path() const override { return "/socket.io/?EIO=4&transport=websocket"; }
    bool server_greets() const override { return true; }
    // The Engine.IO open packet ("0{...}") is answered by joining the main namespace ("40"),
    // which the server confirms with "40{...}".
    bool greet(const Message& m, std::string& out) override {
        if (m.payload.substr(0, 2) == "40") return true;
        if (m.payload.substr(0, 1) == "0") append_frame(out, op_text, "40");
        return false;
    }
    void append_call(std::string& out, std::uint32_t seq) override { call_.append(out, seq); }
    Outcome on_message(const Message& m, std::string& out) override {
        // An unanswered ping would make the server close the connection as timed out.
        if (m.payload == "2") {  // the server's ping
            append_frame(out, op_text, "3");
            return {};
        }
        if (m.payload.substr(0, 2) != "43") return {};
        return {Outcome::reply, digits_after(m.payload, "43"), false};
    }

private:
    static std::string after(const Options& o, const std::string& v) { return "[\"" + o.func + "\",\"" + v + "\"]"; }
    Template call_;
};

// A plain echo: a binary message of the call's size, answered in order.
class Echo : public Protocol {
public:
    explicit Echo(const Options& o) {
        const std::size_t size = o.shape == "upload" ? o.blob_size : o.size;
        payload_.assign(size, 'e');
        header_ = frame_header(op_binary, size);
    }
    void append_call(std::string& out, std::uint32_t) override {
        out += header_;
        // This limit must match the one in blob, or a payload would be sent twice or not at all.
        if (payload_.size() <= 64 * 1024) out += payload_;
    }
    std::string_view blob() const override {
        return payload_.size() > 64 * 1024 ? std::string_view(payload_) : std::string_view();
    }
    Outcome on_message(const Message& m, std::string&) override {
        // An echo carries no id, so the reply leaves the sequence number unset and is matched by
        // order.
        return m.op == op_binary ? Outcome{Outcome::reply} : Outcome{};
    }

private:
    std::string header_, payload_;
};

}  // namespace

std::string padding_for(std::size_t size, std::size_t overhead) {
    // At least one letter, even if the size is below the overhead: 73 over 64 gives 9, 10 over 64
    // gives 1.
    return std::string(size > overhead ? size - overhead : 1, 'x');
}

std::unique_ptr<Protocol> make_protocol(const Options& o) {
    if (o.mode == "corvane") return std::make_unique<CorvaneCall>(o);
    if (o.mode == "jsonrpc") return std::make_unique<JsonRpc>(o);
    if (o.mode == "socketio") return std::make_unique<SocketIo>(o);
    if (o.mode == "echo") return std::make_unique<Echo>(o);
    // Raw mode never gets here, because open_connection returns before asking for a protocol.
    throw std::invalid_argument("unknown mode " + o.mode);
}

}  // namespace loadgen

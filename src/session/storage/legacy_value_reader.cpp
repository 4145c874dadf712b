/*
 * Decodes a pickle stream into a plain `Value` by running its opcodes on a small stack machine,
 * without looking up or calling anything the stream names. `PickleReader::read` feeds each opcode
 * to `step`, which moves shared nodes between the stack, the marks and the memo. Only when the
 * stop opcode arrives does `build` turn the one remaining node into a value, refusing cycles and
 * excessive depth. Malformed or unsupported input ends in `refuse`, which throws `ValueError`.
 */
#include "session/storage/legacy_value_reader.hpp"

#include "session/storage/stored_value.hpp"

#include <corvane/errors.hpp>

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace corvane::detail {

namespace {

/// A value under construction. Lists and maps are filled after they are memoized, so the
/// stack and the memo share nodes and the value is built only at the end.
struct Node {
    // Tuples are kept as `list` too. `latin1_encoder` is a marker for the one accepted callable;
    // it may be called but never end up in the result.
    enum class Kind { scalar, list, map, latin1_encoder } kind = Kind::scalar;
    Value scalar;
    std::vector<std::shared_ptr<Node>> items;
    // Pairs stay in stream order with duplicates; in `build` the later one wins.
    std::vector<std::pair<std::shared_ptr<Node>, std::shared_ptr<Node>>> entries;
};
using NodePtr = std::shared_ptr<Node>;

NodePtr scalar(Value v) {
    auto n = std::make_shared<Node>();
    n->scalar = std::move(v);
    return n;
}

NodePtr container(Node::Kind kind) {
    auto n = std::make_shared<Node>();
    n->kind = kind;
    return n;
}

[[noreturn]] void refuse(const std::string& why) { throw ValueError("Cannot read legacy session value: " + why); }

// Keys of a `Value` object are text, so null, booleans and numbers are written as JSON. The number
// 1 and the text "1" therefore become the same key. Bytes and containers are refused.
std::string key_text(const Node& key) {
    if (key.kind != Node::Kind::scalar) refuse("a map key is not plain data");
    const Value& k = key.scalar;
    if (k.is_string()) return k.get<std::string>();
    if (k.is_null() || k.is_boolean() || k.is_number()) return write_stored_json(k);
    refuse("a map key is not plain data");
}

// `open` holds the containers on the path from the root to this node, not all those visited.
// Meeting one of them again means a cycle.
Value build(const NodePtr& node, std::set<const Node*>& open) {
    if (node->kind == Node::Kind::scalar) return node->scalar;
    if (node->kind == Node::Kind::latin1_encoder) refuse("it holds something other than plain data");
    if (!open.insert(node.get()).second) refuse("the value contains itself");
    // Also bounds the recursion of this function, since the set's size is the current depth.
    if (open.size() > static_cast<std::size_t>(max_nesting_depth)) refuse("the value nests too deeply");
    Value out;
    if (node->kind == Node::Kind::list) {
        out = Value::array();
        for (const auto& item : node->items) out.push_back(build(item, open));
    } else {
        out = Value::object();
        for (const auto& [k, v] : node->entries) out[key_text(*k)] = build(v, open);
    }
    // Without this, a list that appears twice side by side would be taken for a cycle; as it is,
    // it is built twice.
    open.erase(node.get());
    return out;
}

// Keeps only a view of the data, which must outlive the reader. Copying is disabled because the
// destructor empties nodes that a copy would share.
class PickleReader {
public:
    explicit PickleReader(std::string_view data) : d_(data) {}
    PickleReader(const PickleReader&) = delete;
    PickleReader& operator=(const PickleReader&) = delete;
    // A container can only reach itself through the memo: emptying the memoized ones breaks
    // every cycle, so the nodes are freed.
    ~PickleReader() {
        for (auto& [index, node] : memo_) {
            node->items.clear();
            node->entries.clear();
        }
    }

    Value read() {
        for (;;) {
            unsigned char op = byte();
            if (op == '.') break;
            step(op);
        }
        // A complete stream leaves exactly one value and no open mark.
        if (stack_.size() != 1 || !marks_.empty()) refuse("malformed stream");
        std::set<const Node*> open;
        return build(stack_.back(), open);
    }

private:
    unsigned char byte() {
        if (i_ >= d_.size()) refuse("the stream ends early");
        return static_cast<unsigned char>(d_[i_++]);
    }
    std::string_view bytes(std::uint64_t n) {
        // Compares with what is left instead of adding to `i_`, because a 64-bit length from the
        // stream could overflow the sum. `i_` never passes the end, so the subtraction cannot
        // wrap.
        if (n > d_.size() - i_) refuse("the stream ends early");
        auto out = d_.substr(i_, static_cast<std::size_t>(n));
        i_ += static_cast<std::size_t>(n);
        return out;
    }
    // Reads the lowest byte first, so it folds from the last byte down: 2C 01 gives 1 * 256 + 44 =
    // 300.
    std::uint64_t little(int n) {
        std::uint64_t v = 0;
        auto b = bytes(static_cast<std::uint64_t>(n));
        for (int k = n - 1; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(b[static_cast<std::size_t>(k)]);
        return v;
    }
    // Returns the text without its line feed and moves past it.
    std::string line() {
        auto end = d_.find('\n', i_);
        if (end == std::string_view::npos) refuse("the stream ends early");
        std::string out(d_.substr(i_, end - i_));
        i_ = end + 1;
        return out;
    }

    // Never takes an item below the latest mark. `pop_mark` relies on this: the stack is always at
    // least as tall as the mark it cuts at.
    NodePtr pop() {
        if (stack_.empty() || (!marks_.empty() && stack_.size() <= marks_.back())) refuse("malformed stream");
        auto n = stack_.back();
        stack_.pop_back();
        return n;
    }
    // Returns everything pushed since the latest mark, in stream order, and removes the mark as
    // well.
    std::vector<NodePtr> pop_mark() {
        if (marks_.empty()) refuse("malformed stream");
        std::vector<NodePtr> items(stack_.begin() + static_cast<std::ptrdiff_t>(marks_.back()), stack_.end());
        stack_.resize(marks_.back());
        marks_.pop_back();
        return items;
    }
    // The reference points into the stack, so pop whatever is needed before calling this.
    NodePtr& top() {
        if (stack_.empty()) refuse("malformed stream");
        return stack_.back();
    }
    void push(NodePtr n) { stack_.push_back(std::move(n)); }

    /// Text integers of protocol 0 ("I123", "L123L"), within 64 bits signed or unsigned.
    static Value parse_int(const std::string& text) {
        std::string t = text;
        if (!t.empty() && t.back() == 'L') t.pop_back();
        // Keeps out what `strtoll` would accept by itself, such as leading spaces.
        if (t.empty() || t.find_first_not_of("-+0123456789") != std::string::npos) refuse("malformed integer");
        // `strtoll` sets `errno` on overflow but never clears it, so an old value would look like
        // a failure.
        errno = 0;
        char* end = nullptr;
        long long v = std::strtoll(t.c_str(), &end, 10);
        if (errno == 0 && !*end) return static_cast<std::int64_t>(v);
        errno = 0;
        unsigned long long u = std::strtoull(t.c_str(), &end, 10);
        // Reached for values above the signed range, such as 18446744073709551615. `strtoull`
        // accepts a minus sign and wraps the result, hence the test of the first character.
        if (errno == 0 && !*end && t[0] != '-') return static_cast<std::uint64_t>(u);
        refuse("an integer beyond 64 bits");
    }

    static std::uint64_t index_of(const std::string& text) {
        Value v = parse_int(text);
        if (!v.is_number_unsigned() && v.get<std::int64_t>() < 0) refuse("malformed stream");
        return v.get<std::uint64_t>();
    }

    /// Little-endian two's complement integers of LONG1 and LONG4.
    static Value long_bytes(std::string_view b) {
        // Zero is written with no bytes at all.
        if (b.empty()) return 0;
        bool negative = static_cast<unsigned char>(b.back()) & 0x80;
        // A positive value of exactly 64 bits carries one zero byte more.
        bool unsigned64 = !negative && b.size() == 9 && b[8] == 0;
        // 2^64 - 1 arrives as eight FF bytes and a 00. Without the 00 the same bytes mean -1.
        if (unsigned64) b.remove_suffix(1);
        if (b.size() > 8) refuse("an integer beyond 64 bits");
        std::uint64_t v = 0;
        for (std::size_t k = b.size(); k-- > 0;) v = (v << 8) | static_cast<unsigned char>(b[k]);
        if (unsigned64) return v;
        // Fills the upper bytes with the sign: the single byte FF becomes all ones, which is -1.
        // Eight bytes need no filling, and a shift by 64 would be undefined.
        if (negative && b.size() < 8) v |= ~std::uint64_t(0) << (8 * b.size());
        return static_cast<std::int64_t>(v);
    }

    static std::string unicode_escape_line(const std::string& raw) {
        // "raw-unicode-escape": \uXXXX and \UXXXXXXXX escapes, every other byte is Latin-1.
        std::string out;
        // Appends one code point as UTF-8, for example E9 as C3 A9. Surrogates are refused, as
        // UTF-8 has no form for them.
        auto put = [&](std::uint32_t cp) {
            if (cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) refuse("malformed text");
            if (cp < 0x80) out += char(cp);
            else if (cp < 0x800) out += char(0xC0 | (cp >> 6)), out += char(0x80 | (cp & 0x3F));
            else if (cp < 0x10000)
                out += char(0xE0 | (cp >> 12)), out += char(0x80 | ((cp >> 6) & 0x3F)), out += char(0x80 | (cp & 0x3F));
            else
                out += char(0xF0 | (cp >> 18)), out += char(0x80 | ((cp >> 12) & 0x3F)),
                    out += char(0x80 | ((cp >> 6) & 0x3F)), out += char(0x80 | (cp & 0x3F));
        };
        for (std::size_t k = 0; k < raw.size(); ++k) {
            if (raw[k] == '\\' && k + 1 < raw.size() && (raw[k + 1] == 'u' || raw[k + 1] == 'U')) {
                std::size_t n = raw[k + 1] == 'u' ? 4 : 8;
                if (k + 2 + n > raw.size()) refuse("malformed text");
                put(static_cast<std::uint32_t>(std::stoul(raw.substr(k + 2, n), nullptr, 16)));
                k += 1 + n;
            } else {
                put(static_cast<unsigned char>(raw[k]));
            }
        }
        return out;
    }

    Value text(std::string_view b) {
        std::string s(b);
        Value v = s;
        write_stored_json(v);  // refuses text that is not UTF-8
        return v;
    }

    // The names are only compared with the one accepted pair. What goes on the stack is a marker,
    // not a function.
    void global(const std::string& module, const std::string& name) {
        if (module != "_codecs" || name != "encode") refuse("it holds something other than plain data (" + module + "." + name + ")");
        push(container(Node::Kind::latin1_encoder));
    }

    NodePtr latin1_bytes(const Node& callable, const Node& args) {
        if (callable.kind != Node::Kind::latin1_encoder || args.kind != Node::Kind::list || args.items.size() != 2)
            refuse("it holds something other than plain data");
        // A container's `scalar` is null, so a list or map in either place fails the next check.
        const Value& text = args.items[0]->scalar;
        const Value& codec = args.items[1]->scalar;
        if (!text.is_string() || codec != "latin1") refuse("it holds something other than plain data");
        Bytes::container_type out;
        const auto& t = text.get_ref<const std::string&>();
        for (std::size_t k = 0; k < t.size(); ++k) {
            auto b = static_cast<unsigned char>(t[k]);
            // Undoes the UTF-8 form of U+0080 to U+00FF, whose lead byte is C2 or C3: C3 BF gives
            // C0 | 3F = FF. The strings were checked by `text`, so a lead byte is followed by its
            // continuation byte.
            if (b < 0x80) out.push_back(b);
            else if ((b == 0xC2 || b == 0xC3) && k + 1 < t.size())
                out.push_back(static_cast<std::uint8_t>(((b & 0x03) << 6) | (static_cast<unsigned char>(t[++k]) & 0x3F)));
            else refuse("bytes beyond Latin-1");
        }
        return scalar(Value::binary(std::move(out)));
    }

    // Stores the node itself, not a copy, and leaves it on the stack. Items added later show up
    // wherever the memo entry is used.
    void memo_put(std::uint64_t index) { memo_[index] = top(); }
    void memo_get(std::uint64_t index) {
        auto it = memo_.find(index);
        if (it == memo_.end()) refuse("malformed stream");
        push(it->second);
    }

    void append_items(const NodePtr& list, std::vector<NodePtr> items) {
        if (list->kind != Node::Kind::list) refuse("malformed stream");
        for (auto& item : items) list->items.push_back(std::move(item));
    }
    // The items alternate between key and value, so an odd count is malformed.
    void set_items(const NodePtr& map, std::vector<NodePtr> items) {
        if (map->kind != Node::Kind::map || items.size() % 2) refuse("malformed stream");
        for (std::size_t k = 0; k < items.size(); k += 2) map->entries.emplace_back(items[k], items[k + 1]);
    }
    NodePtr tuple(std::vector<NodePtr> items) {
        auto t = container(Node::Kind::list);
        t->items = std::move(items);
        return t;
    }

    void step(unsigned char op) {
        switch (op) {
            // The protocol number is skipped; opcodes of all protocols are accepted in any stream.
            case 0x80: byte(); return;                          // PROTO
            // The frame length is not needed, as the whole stream is already in memory.
            case 0x95: little(8); return;                       // FRAME
            case '(': marks_.push_back(stack_.size()); return;  // MARK
            case '0': pop(); return;                            // POP
            case '1': pop_mark(); return;                       // POP_MARK
            case '2': push(top()); return;                      // DUP
            case 'N': push(scalar(nullptr)); return;
            case 0x88: push(scalar(true)); return;
            case 0x89: push(scalar(false)); return;
            case 'I': {
                auto t = line();
                // Protocol 0 spells booleans as "01" and "00". They must be caught before
                // `parse_int`, which would make them 1 and 0.
                if (t == "01") return push(scalar(true));
                if (t == "00") return push(scalar(false));
                return push(scalar(parse_int(t)));
            }
            // Signed, unlike 'K' and 'M': FE FF FF FF is -2.
            case 'J': push(scalar(static_cast<std::int32_t>(static_cast<std::uint32_t>(little(4))))); return;
            case 'K': push(scalar(static_cast<std::int64_t>(little(1)))); return;
            case 'M': push(scalar(static_cast<std::int64_t>(little(2)))); return;
            case 'L': push(scalar(parse_int(line()))); return;
            case 0x8a: push(scalar(long_bytes(bytes(little(1))))); return;
            case 0x8b: push(scalar(long_bytes(bytes(little(4))))); return;
            case 'F': {
                auto t = line();
                char* end = nullptr;
                double v = std::strtod(t.c_str(), &end);
                if (t.empty() || *end) refuse("malformed float");
                push(scalar(v));
                return;
            }
            case 'G': {
                std::uint64_t v = 0;
                // This double is stored highest byte first, unlike the integers read by `little`.
                for (char c : bytes(8)) v = (v << 8) | static_cast<unsigned char>(c);
                push(scalar(std::bit_cast<double>(v)));
                return;
            }
            case 'V': push(scalar(text(unicode_escape_line(line())))); return;
            case 'X': push(scalar(text(bytes(little(4))))); return;
            case 0x8c: push(scalar(text(bytes(little(1))))); return;
            case 0x8d: push(scalar(text(bytes(little(8))))); return;
            case 'B': case 'C': case 0x8e: case 0x96: {
                // The length field takes one byte for 'C', four for 'B' and eight for the other
                // two. Byte arrays (0x96) become plain bytes.
                auto b = bytes(little(op == 'C' ? 1 : op == 'B' ? 4 : 8));
                push(scalar(Value::binary(Bytes::container_type(b.begin(), b.end()))));
                return;
            }
            case ']': push(container(Node::Kind::list)); return;
            case ')': push(container(Node::Kind::list)); return;
            case '}': push(container(Node::Kind::map)); return;
            case 'l': push(tuple(pop_mark())); return;
            case 't': push(tuple(pop_mark())); return;
            case 0x85: case 0x86: case 0x87: {
                // 0x85 to 0x87 make tuples of one to three items. The last item is on top of the
                // stack, so the vector is filled from its end.
                std::vector<NodePtr> items(static_cast<std::size_t>(op - 0x84));
                for (auto k = items.size(); k-- > 0;) items[k] = pop();
                push(tuple(std::move(items)));
                return;
            }
            case 'd': {
                auto m = container(Node::Kind::map);
                set_items(m, pop_mark());
                push(m);
                return;
            }
            case 'a': {
                // The item has to leave the stack first; the list is then on top and stays there.
                auto item = pop();
                append_items(top(), {item});
                return;
            }
            case 'e': {
                auto items = pop_mark();
                append_items(top(), std::move(items));
                return;
            }
            case 's': {
                // The value was pushed after its key, so it comes off first.
                auto v = pop();
                auto k = pop();
                set_items(top(), {k, v});
                return;
            }
            case 'u': {
                auto items = pop_mark();
                set_items(top(), std::move(items));
                return;
            }
            // Streams of protocols 0 to 2 write bytes as a call of the codec encoder on their
            // Latin-1 text; that one call is understood, every other global is refused.
            case 'c': {
                auto module = line();
                auto name = line();
                global(module, name);
                return;
            }
            case 0x93: {
                auto name = pop();
                auto module = pop();
                if (!name->scalar.is_string() || !module->scalar.is_string()) refuse("malformed stream");
                global(module->scalar.get<std::string>(), name->scalar.get<std::string>());
                return;
            }
            case 'R': {
                auto args = pop();
                auto callable = pop();
                push(latin1_bytes(*callable, *args));
                return;
            }
            case 'p': memo_put(index_of(line())); return;
            case 'q': memo_put(little(1)); return;
            case 'r': memo_put(little(4)); return;
            // Uses the number of entries so far as the index, so the first one is 0.
            case 0x94: memo_put(memo_.size()); return;
            case 'g': memo_get(index_of(line())); return;
            case 'h': memo_get(little(1)); return;
            case 'j': memo_get(little(4)); return;
            default: {
                char hex[8];
                std::snprintf(hex, sizeof hex, "0x%02x", op);
                refuse(std::string("it holds something other than plain data (opcode ") + hex + ")");
            }
        }
    }

    std::string_view d_;
    std::size_t i_ = 0;
    std::vector<NodePtr> stack_;
    // The stack height at each open mark, never lower than that of the mark before it.
    std::vector<std::size_t> marks_;
    std::map<std::uint64_t, NodePtr> memo_;
};

}  // namespace

// The result is fully built before the temporary reader is destroyed and empties its nodes.
Value read_legacy_pickle(std::string_view data) { return PickleReader(data).read(); }

}  // namespace corvane::detail

/*
 * Runs one prepared statement through Connector/C, turning parameters into binds on the way in and
 * result columns into Values on the way out. The constructor translates and prepares the text,
 * execute() binds, runs and records the columns in header_, and read_rows() builds its buffers
 * from that header, so execute() must come first. The library keeps raw pointers into the buffers,
 * which therefore have to stay in place for as long as it uses them.
 */
#include "dbtidy/statement.hpp"

#include "dbtidy/native.hpp"
#include "dbtidy/placeholders.hpp"

#include <corvane/errors.hpp>

#include <cstdio>
#include <cstdlib>
#include <variant>

namespace corvane::dbtidy::detail {

namespace {

/// Storage the bound parameters point into, sized once so the pointers stay valid.
struct ParamBuffers {
    // Each vector starts with n zeroed entries, so bind_param() sets just the fields its type
    // needs. Slot i belongs to parameter i.
    explicit ParamBuffers(std::size_t n) : binds(n), ints(n), doubles(n), flags(n), times(n), lengths(n) {}
    std::vector<MYSQL_BIND> binds;
    std::vector<long long> ints;
    std::vector<double> doubles;
    std::vector<signed char> flags;
    std::vector<MYSQL_TIME> times;
    std::vector<unsigned long> lengths;
};

void bind_param(ParamBuffers& pb, std::size_t i, const Param& p) {
    MYSQL_BIND& b = pb.binds[i];
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
                b.buffer_type = MYSQL_TYPE_NULL;
            } else if constexpr (std::is_same_v<T, bool>) {
                pb.flags[i] = v ? 1 : 0;
                b.buffer_type = MYSQL_TYPE_TINY;
                b.buffer = &pb.flags[i];
            } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
                // Both integer types share one slot: 18446744073709551615 is stored as the bits of
                // -1, and is_unsigned tells the server how to read them.
                pb.ints[i] = static_cast<long long>(v);
                b.buffer_type = MYSQL_TYPE_LONGLONG;
                b.buffer = &pb.ints[i];
                b.is_unsigned = std::is_same_v<T, std::uint64_t>;
            } else if constexpr (std::is_same_v<T, double>) {
                pb.doubles[i] = v;
                b.buffer_type = MYSQL_TYPE_DOUBLE;
                b.buffer = &pb.doubles[i];
            } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>) {
                b.buffer_type = std::is_same_v<T, std::string> ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
                // The bytes are not copied: the bind points at the visited value, which must stay
                // unchanged until mysql_stmt_execute has run. The const_cast only suits the
                // library's field type; parameter buffers are read, not written.
                b.buffer = const_cast<void*>(static_cast<const void*>(v.data()));
                pb.lengths[i] = static_cast<unsigned long>(v.size());
                b.buffer_length = pb.lengths[i];
                b.length = &pb.lengths[i];
            } else {
                // A new alternative in Param without its own branch stops the build here instead
                // of being bound as a date-time.
                static_assert(std::is_same_v<T, DateTime>);
                MYSQL_TIME& t = pb.times[i];
                t = MYSQL_TIME{};
                t.year = v.year;
                t.month = v.month;
                t.day = v.day;
                t.hour = v.hour;
                t.minute = v.minute;
                t.second = v.second;
                t.second_part = v.microsecond;
                t.time_type = MYSQL_TIMESTAMP_DATETIME;
                b.buffer_type = MYSQL_TYPE_DATETIME;
                b.buffer = &t;
            }
        },
        p.storage());
}

/// One result column: its bind and the storage the bind points into.
struct ColumnBuffer {
    ColumnKind kind = ColumnKind::text;
    std::vector<char> text;
    long long integer = 0;
    double floating = 0;
    MYSQL_TIME time{};
    // Full length of the value in bytes, set by the fetch. It can exceed text.size(), which is how
    // column_value() notices a cut value.
    unsigned long length = 0;
    my_bool is_null = 0;
    my_bool error = 0;
};

ColumnKind kind_of(const MYSQL_FIELD& f) {
    switch (f.type) {
        case MYSQL_TYPE_TINY: case MYSQL_TYPE_SHORT: case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_INT24: case MYSQL_TYPE_LONGLONG: case MYSQL_TYPE_YEAR:
            return ColumnKind::integer;
        case MYSQL_TYPE_FLOAT: case MYSQL_TYPE_DOUBLE:
            return ColumnKind::floating;
        case MYSQL_TYPE_DECIMAL: case MYSQL_TYPE_NEWDECIMAL:
            return ColumnKind::decimal;
        case MYSQL_TYPE_DATE: case MYSQL_TYPE_NEWDATE:
            return ColumnKind::date;
        case MYSQL_TYPE_DATETIME: case MYSQL_TYPE_TIMESTAMP:
            return ColumnKind::date_time;
        case MYSQL_TYPE_TIME:
            return ColumnKind::time;
        case MYSQL_TYPE_NULL:
            return ColumnKind::null;
        default:
            // 63 is the "binary" character set: BLOB, BINARY, VARBINARY, BIT...
            return f.charsetnr == 63 ? ColumnKind::bytes : ColumnKind::text;
    }
}

void bind_column(MYSQL_BIND& b, ColumnBuffer& c, const MYSQL_FIELD& f) {
    b.is_null = &c.is_null;
    b.error = &c.error;
    b.length = &c.length;
    switch (c.kind) {
        case ColumnKind::integer:
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &c.integer;
            b.is_unsigned = (f.flags & UNSIGNED_FLAG) != 0;
            break;
        case ColumnKind::floating:
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = &c.floating;
            break;
        case ColumnKind::date: case ColumnKind::date_time: case ColumnKind::time:
            b.buffer_type = c.kind == ColumnKind::time ? MYSQL_TYPE_TIME
                            : c.kind == ColumnKind::date ? MYSQL_TYPE_DATE : MYSQL_TYPE_DATETIME;
            b.buffer = &c.time;
            b.buffer_length = sizeof c.time;
            break;
        case ColumnKind::null:
            b.buffer_type = MYSQL_TYPE_NULL;
            break;
        default:
            // A starting size, not a limit, as column_value() fetches longer values again. The
            // resize must come before data() is taken, because it can move the storage. Decimals
            // also take this branch and arrive as text.
            c.text.resize(256);
            b.buffer_type = c.kind == ColumnKind::bytes ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
            b.buffer = c.text.data();
            b.buffer_length = static_cast<unsigned long>(c.text.size());
            break;
    }
}

std::string time_text(const MYSQL_TIME& t, ColumnKind kind) {
    char buf[48];
    if (kind == ColumnKind::date) {
        std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", t.year, t.month, t.day);
        return buf;
    }
    if (kind == ColumnKind::date_time) {
        DateTime d{int(t.year), int(t.month), int(t.day), int(t.hour), int(t.minute), int(t.second),
                   int(t.second_part)};
        return d.iso();
    }
    // A TIME can be negative and its hours can pass 23. Minus 1:02:03 with 500 microseconds gives
    // "-01:02:03" here and ".000500" from the next line.
    int n = std::snprintf(buf, sizeof buf, "%s%02u:%02u:%02u", t.neg ? "-" : "", t.hour, t.minute, t.second);
    if (t.second_part) std::snprintf(buf + n, sizeof buf - n, ".%06lu", t.second_part);
    return buf;
}

Value column_value(MYSQL_STMT* stmt, MYSQL_BIND& b, ColumnBuffer& c, unsigned index) {
    // Checked first because the buffers serve every row: on NULL they may still hold an earlier
    // row's value.
    if (c.is_null || c.kind == ColumnKind::null) return nullptr;
    switch (c.kind) {
        case ColumnKind::integer:
            if (b.is_unsigned) return static_cast<std::uint64_t>(c.integer);
            return static_cast<std::int64_t>(c.integer);
        case ColumnKind::floating:
            return c.floating;
        case ColumnKind::date: case ColumnKind::date_time: case ColumnKind::time:
            return time_text(c.time, c.kind);
        default:
            break;
    }
    std::string data;
    // With the 256-byte buffer, a value of 256 bytes is copied from it, while one of 257 needs the
    // second fetch.
    if (c.length > c.text.size()) {
        // Longer than the bound buffer: fetch the whole column into one of its size.
        data.resize(c.length);
        MYSQL_BIND whole{};
        whole.buffer_type = b.buffer_type;
        whole.buffer = data.data();
        whole.buffer_length = c.length;
        if (mysql_stmt_fetch_column(stmt, &whole, index, 0) != 0) throw_error(stmt);
    } else {
        data.assign(c.text.data(), c.length);
    }
    // The text "12.50" becomes the double 12.5, so a decimal reaches the caller as a number.
    if (c.kind == ColumnKind::decimal) return std::strtod(data.c_str(), nullptr);
    if (c.kind == ColumnKind::bytes) return Value::binary(Bytes::container_type(data.begin(), data.end()));
    return data;
}

}  // namespace

Statement::Statement(Connection& conn, std::string_view statement) {
    auto text = translate_placeholders(statement);
    placeholders_ = text.placeholders;
    MYSQL* m = conn.native().handle;
    stmt_ = mysql_stmt_init(m);
    if (!stmt_) throw_error(m);
    if (mysql_stmt_prepare(stmt_, text.sql.data(), text.sql.size()) != 0) {
        // Code, state and message are copied before mysql_stmt_close frees the memory they live
        // in. The close happens here because the destructor does not run when the constructor
        // throws.
        unsigned code = mysql_stmt_errno(stmt_);
        std::string state = mysql_stmt_sqlstate(stmt_), message = mysql_stmt_error(stmt_);
        mysql_stmt_close(stmt_);
        stmt_ = nullptr;
        throw_error(code, state.c_str(), message.c_str());
    }
}

Statement::~Statement() {
    if (stmt_) mysql_stmt_close(stmt_);
}

void Statement::execute(const Params& values, std::size_t chunk_size) {
    if (values.size() != placeholders_)
        throw TypeError("the statement has " + std::to_string(placeholders_) + " placeholders but " +
                        std::to_string(values.size()) + " values were given");
    // Lives to the end of this call and so past mysql_stmt_execute, which reads the buffers. The
    // next execute() with parameters binds new ones.
    ParamBuffers pb(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) bind_param(pb, i, values[i]);
    if (!values.empty() && mysql_stmt_bind_param(stmt_, pb.binds.data()) != 0) throw_error(stmt_);
    // These attributes must be set before the statement runs, since the server opens the cursor
    // during execution.
    if (chunk_size > 0) {
        unsigned long cursor = CURSOR_TYPE_READ_ONLY, rows = chunk_size;
        mysql_stmt_attr_set(stmt_, STMT_ATTR_CURSOR_TYPE, &cursor);
        mysql_stmt_attr_set(stmt_, STMT_ATTR_PREFETCH_ROWS, &rows);
    }
    if (mysql_stmt_execute(stmt_) != 0) throw_error(stmt_);
    describe_result();
    // Without a chunk size the whole result is copied to the client now. The header filled just
    // above tells whether there is a result to store.
    if (!header_.columns.empty() && chunk_size == 0 && mysql_stmt_store_result(stmt_) != 0)
        throw_error(stmt_);
}

void Statement::describe_result() {
    // Starting from an empty header keeps a repeated execute() from appending to the earlier run's
    // columns.
    header_ = ResultSet{};
    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt_);
    // An INSERT, for example, has no metadata; the empty header then makes read_rows() return at
    // once.
    if (!meta) return;
    unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    for (unsigned i = 0; i < n; ++i) {
        header_.columns.emplace_back(fields[i].name, fields[i].name_length);
        header_.kinds.push_back(kind_of(fields[i]));
    }
    mysql_free_result(meta);
}

void Statement::read_rows(const std::function<void(std::vector<Value>&&)>& on_row) {
    std::size_t n = header_.columns.size();
    if (n == 0) return;
    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt_);
    if (!meta) throw_error(stmt_);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    std::vector<MYSQL_BIND> binds(n);
    // Sized once before binding: the binds point into these elements, and growing the vector would
    // move them.
    std::vector<ColumnBuffer> columns(n);
    for (std::size_t i = 0; i < n; ++i) {
        columns[i].kind = header_.kinds[i];
        bind_column(binds[i], columns[i], fields[i]);
    }
    mysql_free_result(meta);
    if (mysql_stmt_bind_result(stmt_, binds.data()) != 0) throw_error(stmt_);
    for (;;) {
        int rc = mysql_stmt_fetch(stmt_);
        if (rc == MYSQL_NO_DATA) break;
        // MYSQL_DATA_TRUNCATED is neither code tested here and falls through: the row is usable,
        // and column_value() fetches the cut columns again.
        if (rc == 1) throw_error(stmt_);
        std::vector<Value> row;
        row.reserve(n);
        for (std::size_t i = 0; i < n; ++i)
            row.push_back(column_value(stmt_, binds[i], columns[i], static_cast<unsigned>(i)));
        // The row owns its data, so the callback may keep it after the next fetch overwrites the
        // buffers. An exception from on_row ends the loop with the remaining rows unread.
        on_row(std::move(row));
    }
}

std::uint64_t Statement::affected_rows() const { return mysql_stmt_affected_rows(stmt_); }

std::uint64_t Statement::insert_id() const { return mysql_stmt_insert_id(stmt_); }

}  // namespace corvane::dbtidy::detail

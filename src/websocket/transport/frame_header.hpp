#pragma once
// The header of a whole, unmasked message frame as a server sends it (RFC 6455, 5.2).

#include <cstddef>
#include <cstdint>

namespace corvane::detail {

/// The longest such header: two bytes and a 64-bit length.
inline constexpr std::size_t max_frame_header_size = 10;

/// Writes the header of a final text or binary frame of `size` payload bytes to `out`;
/// returns its length.
inline std::size_t server_frame_header(std::uint8_t (&out)[max_frame_header_size], bool binary, std::uint64_t size) {
    out[0] = 0x80 | (binary ? 0x2 : 0x1);
    if (size < 126) {
        out[1] = static_cast<std::uint8_t>(size);
        return 2;
    }
    const int length_bytes = size <= 0xffff ? 2 : 8;
    out[1] = length_bytes == 2 ? 126 : 127;
    for (int i = 0; i < length_bytes; ++i)
        out[2 + i] = static_cast<std::uint8_t>(size >> (8 * (length_bytes - 1 - i)));
    return 2 + static_cast<std::size_t>(length_bytes);
}

}  // namespace corvane::detail

// UTF-8 decoding shared by the JSON writer and the text readers.
#pragma once

#include <cstddef>
#include <string_view>

namespace vok {

// Decodes the sequence at `i` and advances past it. An invalid byte (bad lead, cut short, overlong,
// surrogate or beyond U+10FFFF) gives -1 and advances by one byte.
long decode_utf8(std::string_view s, size_t& i);

bool is_valid_utf8(std::string_view s);

}  // namespace vok

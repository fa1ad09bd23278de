// UTF-8 decoding shared by the JSON writer and the text readers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vok::platform {

// Decodes the sequence at `i` and advances past it. An invalid byte (bad lead, cut short, overlong,
// surrogate or beyond U+10FFFF) gives -1 and advances by one byte.
long decode_utf8(std::string_view s, size_t& i);

// Like decode_utf8, but also takes the three-byte form of a surrogate code point (U+D800..U+DFFF): that
// is how a JSON text's unpaired surrogate escape such as "\ud800" is kept in a string.
long decode_utf8_with_surrogates(std::string_view s, size_t& i);

// Appends the UTF-8 form of `cp` (at most U+10FFFF; surrogates get the three-byte form).
void append_utf8(std::string& out, unsigned long cp);

bool is_valid_utf8(std::string_view s);

// `s` with every invalid byte dropped (as decode_utf8 judges them).
std::string drop_invalid_utf8(std::string_view s);

// The length of an unfinished multi-byte sequence at the end of `s`: a lead byte followed by fewer
// continuation bytes than it announces. 0 when `s` ends on a whole character or an invalid byte.
size_t incomplete_utf8_tail(std::string_view s);

}  // namespace vok::platform

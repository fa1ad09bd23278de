// The JSON text writer against our depth-limited parser: any text the parser takes is written, read back to
// the same value, and written again to the same text; the log's one-pass mask writes what the masked copy
// writes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/json.hpp"
#include "platform/redact.hpp"

namespace {

// The writer spells a number beyond double's range (which the parser reads as an infinity) as null: JSON has
// no word for it. Everything else must come back as it was.
vok::Json finite_only(const vok::Json& value) {
    if (value.is_number_float() && !std::isfinite(value.get<double>())) {
        return nullptr;
    }
    if (value.is_structured()) {
        vok::Json copy = value;
        for (auto& item : copy) {
            item = finite_only(item);
        }
        return copy;
    }
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vok::Json value;
    try {
        value = vok::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const vok::JsonError&) {
        return -1;  // not JSON: nothing to write
    }
    const std::string text = vok::to_json_text(value);
    const vok::Json again = vok::parse_json(text);  // our own text must always read back
    if (again != finite_only(value) || vok::to_json_text(again) != text) {
        std::abort();
    }
    if (vok::redacted_json_text(value) != vok::to_json_text(vok::redact_for_log(value))) {
        std::abort();
    }
    return 0;
}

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
vok::platform::Json finite_only(const vok::platform::Json& value) {
    if (value.is_number_float() && !std::isfinite(value.get<double>())) {
        return nullptr;
    }
    if (value.is_structured()) {
        vok::platform::Json copy = value;
        for (auto& item : copy) {
            item = finite_only(item);
        }
        return copy;
    }
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vok::platform::Json value;
    try {
        value = vok::platform::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const vok::platform::JsonError&) {
        return -1;  // not JSON: nothing to write
    }
    const std::string text = vok::platform::to_json_text(value);
    const vok::platform::Json again = vok::platform::parse_json(text);  // our own text must always read back
    if (again != finite_only(value) || vok::platform::to_json_text(again) != text) {
        std::abort();
    }
    if (vok::platform::redacted_json_text(value) !=
        vok::platform::to_json_text(vok::platform::redact_for_log(value))) {
        std::abort();
    }
    return 0;
}

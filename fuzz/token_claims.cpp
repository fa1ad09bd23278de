// The token claims reader on arbitrary tokens, followed by the lookups the agent makes in the claims.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/token_claims.hpp"
#include "vokglobals.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = (vok::initialize(), true);
    (void)ready;
    const std::string token(reinterpret_cast<const char*>(data), size);
    vok::platform::Json claims;
    try {
        claims = vok::platform::get_token_claims(token);
    } catch (const vok::platform::TokenError& e) {
        // Refusals are logged, so they must not carry the token. A short token can spell one of the fixed
        // descriptions ("token must have three segments"); a long one can only appear if it was quoted.
        if (token.size() >= 64 && std::string(e.what()).find(token) != std::string::npos) {
            std::abort();
        }
        return 0;
    }
    if (!claims.is_object()) {
        std::abort();
    }
    // As registration and the connection read them: a claim that is missing or of the wrong kind fails
    // with a description, never worse.
    for (const char* key : {"server", "websocket_server"}) {
        try {
            const vok::platform::Json& value =
                vok::platform::json_member(vok::platform::json_member(claims, "sub"), key);
            (void)value.get<std::string>();
        } catch (const std::exception&) {
        }
    }
    (void)vok::get_agent_headers(token);
    return 0;
}

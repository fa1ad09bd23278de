#include "platform/redact.hpp"

#include <strings.h>

#include <array>

namespace vok {
namespace {

constexpr std::array<std::string_view, 4> kSecretHeaders = {"authorization", "proxy-authorization", "cookie",
                                                            "set-cookie"};

}  // namespace

bool is_secret_header(std::string_view name) {
    for (const auto secret : kSecretHeaders) {
        if (name.size() == secret.size() && strncasecmp(name.data(), secret.data(), name.size()) == 0) {
            return true;
        }
    }
    return false;
}

std::string redact_urls(std::string_view text) {
    std::string out;
    size_t pos = 0;
    while (true) {
        const size_t scheme_end = text.find("://", pos);
        if (scheme_end == std::string_view::npos) {
            out.append(text.substr(pos));
            return out;
        }
        const size_t authority = scheme_end + 3;
        out.append(text.substr(pos, authority - pos));
        const size_t authority_end = text.find_first_of("/?#\" \t\r\n", authority);
        const std::string_view host_part = text.substr(authority, authority_end == std::string_view::npos
                                                                      ? std::string_view::npos
                                                                      : authority_end - authority);
        const size_t at = host_part.rfind('@');
        if (at != std::string_view::npos) {
            out += "***";
            out.append(host_part.substr(at));
        } else {
            out.append(host_part);
        }
        pos = authority + host_part.size();
    }
}

Json redact_for_log(const Json& value) {
    switch (value.type()) {
        case Json::value_t::object: {
            Json copy = Json::object();
            for (const auto& [key, member] : value.items()) {
                copy[key] = is_secret_header(key) ? Json("***") : redact_for_log(member);
            }
            return copy;
        }
        case Json::value_t::array: {
            Json copy = Json::array();
            for (const auto& item : value) {
                copy.push_back(redact_for_log(item));
            }
            return copy;
        }
        case Json::value_t::string: {
            const auto& text = value.get_ref<const std::string&>();
            return text.find("://") == std::string::npos ? value : Json(redact_urls(text));
        }
        default:
            return value;
    }
}

std::string redact_payload(std::string_view payload) {
    try {
        return to_json_text(redact_for_log(parse_json(payload)));
    } catch (const std::exception&) {
        return redact_urls(payload);
    }
}

}  // namespace vok

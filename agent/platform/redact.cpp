#include "platform/redact.hpp"

#include <strings.h>

#include <array>

namespace vok::platform {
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

namespace {

// A string whose URLs might carry user-info; most do not and are written as they are.
bool may_hold_user_info(std::string_view text) {
    return text.find("://") != std::string_view::npos;
}

class LogMask : public JsonWriteFilter {
  public:
    bool replaces_member(std::string_view key) const override { return is_secret_header(key); }
    std::string_view replacement() const override { return "***"; }
    std::string_view string_text(std::string_view text, std::string& scratch) const override {
        if (!may_hold_user_info(text)) {
            return text;
        }
        scratch = redact_urls(text);
        return scratch;
    }
};

// Changes nothing; notes whether LogMask would.
class LogMaskProbe : public JsonWriteFilter {
  public:
    explicit LogMaskProbe(bool& masked) : masked_(masked) {}
    bool replaces_member(std::string_view key) const override {
        masked_ = masked_ || is_secret_header(key);
        return false;
    }
    std::string_view replacement() const override { return {}; }
    std::string_view string_text(std::string_view text, std::string&) const override {
        masked_ = masked_ || may_hold_user_info(text);
        return text;
    }

  private:
    bool& masked_;
};

}  // namespace

std::string to_json_text_noting_secrets(const Json& value, bool& masked_in_log) {
    masked_in_log = false;
    return to_json_text(value, LogMaskProbe(masked_in_log));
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
        const size_t authority_end = text.find_first_of(kAuthorityEnds, authority);
        const std::string_view host_part =
            text.substr(authority, authority_end == std::string_view::npos ? std::string_view::npos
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
            const auto& members = value.get_ref<const Json::object_t&>();
            Json copy(Json::value_t::object);
            auto& copied = copy.get_ref<Json::object_t&>();
            copied.reserve(members.size());
            for (const auto& [key, member] : members) {
                copied.emplace(key, is_secret_header(key) ? Json("***") : redact_for_log(member));
            }
            return copy;
        }
        case Json::value_t::array: {
            const auto& items = value.get_ref<const Json::array_t&>();
            Json copy(Json::value_t::array);
            auto& copied = copy.get_ref<Json::array_t&>();
            copied.reserve(items.size());
            for (const auto& item : items) {
                copied.push_back(redact_for_log(item));
            }
            return copy;
        }
        case Json::value_t::string: {
            const auto& text = value.get_ref<const std::string&>();
            return may_hold_user_info(text) ? Json(redact_urls(text)) : value;
        }
        default:
            return value;
    }
}

std::string redacted_json_text(const Json& value) {
    return to_json_text(value, LogMask());
}

std::string redact_payload(std::string_view payload) {
    try {
        return redacted_json_text(parse_json(payload));
    } catch (const std::exception&) {
        return redact_urls(payload);
    }
}

}  // namespace vok::platform

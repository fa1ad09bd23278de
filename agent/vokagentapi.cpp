#include "vokagentapi.hpp"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "platform/atomic_file.hpp"
#include "platform/command.hpp"
#include "platform/http_client.hpp"
#include "platform/log_text.hpp"
#include "platform/net_text.hpp"
#include "platform/sha256.hpp"
#include "platform/utf8.hpp"
#include "vokglobals.hpp"

namespace vok {
namespace {

// A local service that has not answered in a minute is not going to; the control channel waits meanwhile.
constexpr auto kForwardTimeout = std::chrono::seconds(60);
// The answer goes back whole in one control message, so the control channel's own message limit bounds it.
constexpr std::size_t kForwardAnswerLimit = std::size_t{64} << 20;
constexpr std::string_view kUnixScheme = "http+unix://";

// A field of the request; absent counts as null.
platform::Json field(const platform::Json& request, const char* key) {
    const auto it = request.find(key);
    return it == request.end() ? platform::Json(nullptr) : *it;
}

std::string text_field(const platform::Json& request, const char* key) {
    const platform::Json value = field(request, key);
    if (!value.is_string()) {
        throw std::runtime_error(std::string("'") + key +
                                 (value.is_null() ? "' is missing" : "' is not text"));
    }
    return value.get<std::string>();
}

platform::Json result(bool ok, platform::Json response) {
    platform::Json out = platform::Json::object();
    out["ok"] = ok;
    out["response"] = std::move(response);
    return out;
}

platform::Json refusal(const std::string& message, int status) {
    return result(false, platform::Json::array({platform::Json{{"message", message}}, status}));
}

// Built piece by piece rather than with replace(): GCC 12 at -O3 reports a bogus overlapping copy
// (-Wrestrict) for the in-place form.
std::string socket_path_of(std::string_view base_url) {
    if (base_url.starts_with(kUnixScheme)) {
        base_url.remove_prefix(kUnixScheme.size());
    }
    std::string path;
    path.reserve(base_url.size());
    for (size_t pos; (pos = base_url.find("%2F")) != std::string_view::npos;) {
        path.append(base_url.substr(0, pos));
        path += '/';
        base_url.remove_prefix(pos + 3);
    }
    path.append(base_url);
    return path;
}

// The whole body as one JSON value; else one value per line (an empty body gives []); else nothing.
std::optional<platform::Json> parse_body(const std::string& body) {
    try {
        return platform::parse_json(body);
    } catch (const platform::JsonError&) {
    }
    platform::Json values = platform::Json::array();
    size_t pos = 0;
    while (pos < body.size()) {
        size_t end = body.find('\n', pos);
        if (end == std::string::npos) {
            end = body.size();
        }
        std::string_view line(body.data() + pos, end - pos);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        try {
            values.push_back(platform::parse_json(line));  // an empty line is not a value either
        } catch (const platform::JsonError&) {
            return std::nullopt;
        }
        pos = end + 1;
    }
    return values;
}

std::string method_text(const platform::Json& method) {
    return method.is_string() ? method.get<std::string>() : platform::to_json_text(method);
}

// ---------------------------------------------------------------------------------------------------------
// Installation helpers

// A package download fails when the server cannot be reached in time, when the transfer all but stops (less
// than 16 KiB in a minute: far below any working link), and past the total limit of DownloadLimits.
constexpr auto kDownloadConnectTimeout = std::chrono::seconds(30);
constexpr std::size_t kDownloadLowSpeedBytes = 16 * 1024;
constexpr auto kDownloadLowSpeedTime = std::chrono::seconds(60);
// An unfinished download is `<package path>.partial-XXXXXX`, locked while its job writes it.
constexpr std::string_view kPartialMark = ".partial-";
constexpr int kDownloadMaxRedirects = 5;
// dpkg -s answers from its database at once; the control channel waits meanwhile.
constexpr auto kDpkgTimeLimit = std::chrono::seconds(60);

// The file name rule of a downloaded package: it must stay inside the agent's directory.
bool is_plain_file_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Files of the agent's directory that a download must never replace: the tokens (and the device token's
// temporary file) and the update script with whatever it keeps beside itself under its own name.
constexpr std::string_view kReservedNamePrefixes[] = {"org_token", "device_token", "update_service"};

// Why `name` cannot be a package name, or nothing. It reaches dpkg and apt as an argument, and for "deb"
// (`file_name`) names the downloaded file in the agent's directory.
std::optional<std::string> package_name_problem(const std::string& name, bool file_name) {
    if (name.starts_with('-')) {
        return "Invalid package name: it must not begin with '-'";  // a tool would take it as an option
    }
    // A NUL would cut the argument short; the others have no place in a package or file name.
    if (std::any_of(name.begin(), name.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
        return "Invalid package name: it must not hold control characters";
    }
    if (!file_name) {
        return std::nullopt;
    }
    if (!is_plain_file_name(name)) {
        return "Invalid package name: a plain file name is required (not empty, no '/', not '.' or '..')";
    }
    for (const std::string_view reserved : kReservedNamePrefixes) {
        if (name.starts_with(reserved)) {
            return "Invalid package name: names beginning with org_token, device_token or update_service "
                   "are the agent's own files";
        }
    }
    return std::nullopt;
}

bool starts_with_no_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

bool is_sha256_hex(const platform::Json& value) {
    if (!value.is_string()) {
        return false;
    }
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == 64 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

std::optional<std::string> requested_sha256(const platform::Json& request) {
    const platform::Json value = field(request, "sha256");
    if (value.is_null()) {
        return std::nullopt;
    }
    if (!is_sha256_hex(value)) {
        throw std::runtime_error("'sha256' is not a SHA-256 digest in hex");
    }
    std::string hex = value.get<std::string>();
    for (char& c : hex) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return hex;
}

// "reboot" counts as set when it is true, a non-zero number, or a non-empty text, array or object.
bool is_set(const platform::Json& value) {
    switch (value.type()) {
        case platform::Json::value_t::boolean:
            return value.get<bool>();
        case platform::Json::value_t::number_integer:
        case platform::Json::value_t::number_unsigned:
        case platform::Json::value_t::number_float:
            return value.get<double>() != 0;
        case platform::Json::value_t::string:
            return !value.get_ref<const std::string&>().empty();  // Json::empty() is false for every text
        case platform::Json::value_t::array:
        case platform::Json::value_t::object:
            return !value.empty();
        default:
            return false;
    }
}

// Captured program output as log text: invalid UTF-8 bytes become U+FFFD.
std::string decoded(std::string_view bytes) {
    if (platform::is_valid_utf8(bytes)) {
        return std::string(bytes);
    }
    std::string text;
    for (size_t i = 0; i < bytes.size();) {
        const size_t start = i;
        if (platform::decode_utf8(bytes, i) < 0) {
            text += "\xEF\xBF\xBD";
        } else {
            text.append(bytes.substr(start, i - start));
        }
    }
    return text;
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

// Removes the unfinished downloads that jobs killed before their end left in `directory`; those of a job
// still writing are locked and stay.
void remove_partial_downloads(const std::string& directory, const platform::Logger& logger) {
    for (const std::string& path : platform::remove_abandoned_files(directory, kPartialMark)) {
        logger.debug("Removed the unfinished download " + path);
    }
}

// How many bytes a download may write into `directory`: the free space there less the reserve, and no
// more than the fixed maximum.
std::uint64_t download_budget(const std::string& directory, const DownloadLimits& limits) {
    const std::uint64_t free = platform::free_space(directory);
    return std::min(limits.max_bytes,
                    free > limits.free_space_reserve ? free - limits.free_space_reserve : 0);
}

std::string describe_bytes(std::uint64_t bytes) {
    return bytes >= (std::uint64_t{1} << 20) && bytes % (std::uint64_t{1} << 20) == 0
               ? std::to_string(bytes >> 20) + " MiB"
               : std::to_string(bytes) + " bytes";
}

std::string describe_duration(std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    if (ms % 60000 == 0) {
        return std::to_string(ms / 60000) + " min";
    }
    return platform::describe_limit(limit);
}

}  // namespace

VokAgentApi::VokAgentApi(std::string name_, const platform::Logger* upstream_logger)
    : VokObject(std::move(name_), upstream_logger) {}

platform::Json VokAgentApi::forward_request(const platform::Json& request) {
    const platform::Json method = field(request, "method");
    const platform::Json headers = field(request, "headers");
    const platform::Json body = field(request, "body");
    const platform::Json target = field(request, "target");
    const platform::Json verify = field(request, "verify");

    platform::HttpRequest call;
    if (target == "port") {
        call.url = text_field(request, "base_url") + platform::encode_url_text(text_field(request, "url"));
    } else if (target == "socket") {
        const std::string base_url = text_field(request, "base_url");
        call.unix_socket = socket_path_of(base_url);
        std::error_code missing;
        if (!std::filesystem::exists(call.unix_socket, missing)) {
            return refusal("Target socket not found", 404);
        }
        // The socket path stands in for the host; what follows it is the request target, which must be a
        // path: anything else would run into the stand-in host name.
        const std::string url = text_field(request, "url");
        if (!url.starts_with('/')) {
            throw std::runtime_error("bad request target for socket " + call.unix_socket +
                                     ": the 'url' must begin with \"/\"");
        }
        call.url = "http://localhost" + platform::encode_url_text(url);
    } else {
        return refusal("Unknown request target", 400);
    }
    if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE") {
        return refusal("Unknown method " + method_text(method), 400);
    }
    call.method = method.get<std::string>();
    bool has_content_type = false;
    if (headers.is_object()) {
        for (const auto& [name, value] : headers.items()) {
            if (!value.is_string()) {
                throw std::runtime_error("header '" + name + "' is not text");
            }
            has_content_type = has_content_type || strcasecmp(name.c_str(), "Content-Type") == 0;
            call.headers.emplace_back(name, value.get<std::string>());
        }
    } else if (!headers.is_null()) {
        throw std::runtime_error("'headers' is not an object");
    }
    if (!body.is_null()) {
        call.body = platform::to_json_text(body);
        if (!has_content_type) {
            call.headers.emplace_back("Content-Type", "application/json");
        }
    }
    call.verify = verify != false;  // only an explicit false turns verification off
    call.timeout = kForwardTimeout;
    call.max_body_bytes = kForwardAnswerLimit;

    const platform::HttpResponse answer = platform::http_request(call);
    logger->debug("RESPONSE : " + platform::log_text(answer.body));
    std::optional<platform::Json> parsed = parse_body(answer.body);
    if (!parsed) {
        return refusal("Failed to resolve " + answer.body + ", not json type", 400);
    }
    return result(true, platform::Json::array({std::move(*parsed), answer.status}));
}

// ---------------------------------------------------------------------------------------------------------
// Installation

std::optional<std::string> VokAgentApi::install_refusal(const platform::Json& request) {
    const platform::Json type = field(request, "software_type");
    const platform::Json name = field(request, "name");
    const bool deb = platform::is_text(type, "deb");
    // The name reaches dpkg -s (as root through sudo for apt) whatever the type.
    if (name.is_string()) {
        if (auto problem = package_name_problem(name.get_ref<const std::string&>(), deb)) {
            return problem;
        }
    }
    if (!deb) {
        return std::nullopt;
    }
    if (!name.is_string()) {
        return "Invalid package name: a plain file name is required (not empty, no '/', not '.' or '..')";
    }
    const platform::Json url = field(request, "url");
    if (!url.is_string()) {
        return "Missing package url";
    }
    const platform::Json sha256 = field(request, "sha256");
    if (!sha256.is_null() && !is_sha256_hex(sha256)) {
        return "Invalid sha256: 64 hex digits are required";
    }
    const auto& address = url.get_ref<const std::string&>();
    if (starts_with_no_case(address, "https://")) {
        return std::nullopt;
    }
    if (!starts_with_no_case(address, "http://")) {
        return "Invalid package url: http:// or https:// is required";
    }
    if (sha256.is_null()) {
        return "Refused plain http:// package url without sha256: the package could be altered on its way";
    }
    return std::nullopt;
}

bool VokAgentApi::is_installed(const platform::Json& package, const platform::Json& package_version,
                               const platform::Json& package_type) {
    if (!platform::is_text(package_type, "deb") && !platform::is_text(package_type, "apt")) {
        logger->warning("Unknown package type");
        return false;
    }
    if (!package.is_string()) {
        throw std::runtime_error("'name' is not text");
    }
    return is_installed_deb(package.get<std::string>(), package_version);
}

bool VokAgentApi::is_installed_deb(const std::string& package, const platform::Json& /*package_version*/) {
    const auto result =
        platform::run_command({"dpkg", "-s", "--", package}, {.capture = true, .time_limit = kDpkgTimeLimit});
    if (result.exit_status != 0) {
        return false;
    }
    std::string_view rest = result.out;
    while (!rest.empty()) {
        const size_t end = std::min(rest.find('\n'), rest.size());
        const std::string_view line = rest.substr(0, end);
        if (line.starts_with("Version:")) {
            logger->debug("Package " + package + " already installed " + std::string(trimmed(line)));
            return true;
        }
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return false;
}

bool VokAgentApi::install_software(const platform::Json& request) {
    const platform::Json type = field(request, "software_type");
    if (platform::is_text(type, "deb")) {
        const std::string path =
            download(text_field(request, "url"), text_field(request, "name"), requested_sha256(request));
        if (!install_deb(path)) {
            return false;
        }
    } else if (platform::is_text(type, "apt")) {
        if (!install_apt(text_field(request, "name"))) {
            return false;
        }
    } else {
        return true;  // nothing to do (the route refuses such a request before any job)
    }
    if (is_set(field(request, "reboot"))) {
        platform::run_command({"sudo", "reboot"});  // its exit status tells nothing more
    }
    return true;
}

std::string VokAgentApi::download(const std::string& url, const std::string& filename,
                                  const std::optional<std::string>& sha256) {
    if (auto problem = package_name_problem(filename, true)) {
        throw std::runtime_error(*problem);
    }
    const std::string package_path = g->ROOT_DIRECTORY + filename;
    const auto deadline = std::chrono::steady_clock::now() + download_limits.total_time;
    remove_partial_downloads(g->ROOT_DIRECTORY, *logger);
    const std::uint64_t budget = download_budget(g->ROOT_DIRECTORY, download_limits);
    const auto too_large = [&](const std::string& what) {
        return std::runtime_error("GET " + url + ": " + what + "; a package may take " +
                                  describe_bytes(budget) + " here (at most " +
                                  describe_bytes(download_limits.max_bytes) + ", and " +
                                  describe_bytes(download_limits.free_space_reserve) + " must stay free in " +
                                  g->ROOT_DIRECTORY + ")");
    };
    platform::HttpRequest request;
    request.url = url;
    request.verify = true;  // a package is code we run as root: SSL_VERIFY does not apply
    request.connect_timeout = kDownloadConnectTimeout;
    request.use_proxy = true;
    request.low_speed_bytes = kDownloadLowSpeedBytes;
    request.low_speed_time = kDownloadLowSpeedTime;
    request.timeout = download_limits.total_time;
    request.max_redirects = kDownloadMaxRedirects;
    // Without a digest to check, only https:// vouches for what arrives: no hop may leave it.
    std::string current = url;
    request.on_redirect = [&](const std::string&, const std::string& to) {
        if (!sha256 && !starts_with_no_case(to, "https://")) {
            throw std::runtime_error("GET " + url + " redirects to " + to +
                                     ", which is not https://, and the request has no sha256");
        }
        current = to;
    };

    std::optional<platform::AtomicFile> file;
    std::optional<platform::Sha256> digest;
    const auto open_file = [&] {
        file.emplace(package_path, kPartialMark, true);  // locked: see remove_partial_downloads
        if (sha256) {
            digest.emplace();
        }
    };
    platform::HttpBodySink sink;
    sink.on_head = [&](const platform::HttpResponse& head) {
        if (head.status >= 400 && head.status <= 599) {
            throw std::runtime_error("GET " + current + " answered HTTP " + std::to_string(head.status));
        }
        if (const std::string* length = platform::find_header(head.headers, "Content-Length")) {
            std::uint64_t bytes = 0;
            const auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), bytes);
            if (error == std::errc::result_out_of_range) {
                throw too_large("the package is larger");
            }
            if (error == std::errc() && end == length->data() + length->size() && bytes > budget) {
                throw too_large("the package is " + std::to_string(bytes) + " bytes");
            }
        }
        open_file();
    };
    sink.on_piece = [&](std::string_view piece) {
        if (file->written() + piece.size() > budget) {
            throw too_large("the package is larger");
        }
        file->write(piece);
        if (digest) {
            digest->update(piece);
        }
    };
    try {
        platform::http_request(request, sink);
    } catch (const platform::HttpError&) {
        if (std::chrono::steady_clock::now() >= deadline) {
            throw std::runtime_error("GET " + url + ": the download did not end within " +
                                     describe_duration(download_limits.total_time) + " (the limit)");
        }
        throw;
    }
    if (!file) {
        open_file();
    }
    if (digest) {
        const std::string actual = digest->hex_digest();
        if (actual != *sha256) {
            throw std::runtime_error("SHA-256 of " + current + " is " + actual + ", expected " + *sha256 +
                                     "; the download is discarded");
        }
    }
    file->commit(0644, false);
    return package_path;
}

bool VokAgentApi::install_deb(const std::string& package_path) {
    const std::string script = g->ROOT_DIRECTORY + "update_service.sh";
    logger->debug(script + " " + package_path);
    const std::vector<std::string> command{"sudo", script, package_path};
    const auto result = platform::run_command(command);
    if (result.exit_status != 0) {
        logger->error("Failed to install " + package_path + ": " + platform::describe_exit(command, result));
        return false;
    }
    logger->debug("Successfully installed " + package_path);
    return true;
}

bool VokAgentApi::install_apt(const std::string& package_name) {
    const std::vector<std::string> update{"sudo", "apt", "update"};
    const auto updated = platform::run_command(update);
    if (updated.exit_status != 0) {
        logger->error("Failed to install " + package_name + ": " + platform::describe_exit(update, updated));
        return false;
    }
    if (auto problem = package_name_problem(package_name, false)) {
        throw std::runtime_error(*problem);
    }
    const std::vector<std::string> install{"sudo", "apt", "install", "-y", "--", package_name};
    const auto installed = platform::run_command(install, {.capture = true});
    if (installed.exit_status != 0) {
        logger->error("Failed to install " + package_name + ": " +
                      platform::describe_exit(install, installed));
        logger->error(decoded(installed.err));
        return false;
    }
    logger->debug("Successfully installed " + package_name);
    logger->debug(decoded(installed.out));
    return true;
}

}  // namespace vok

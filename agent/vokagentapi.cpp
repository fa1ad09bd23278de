#include "vokagentapi.hpp"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "platform/command.hpp"
#include "platform/http_client.hpp"
#include "platform/sha256.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf8.hpp"
#include "vokglobals.hpp"

namespace vok {
namespace {

// A local service that has not answered in a minute is not going to; the control channel waits meanwhile.
constexpr auto kForwardTimeout = std::chrono::seconds(60);
constexpr std::string_view kUnixScheme = "http+unix://";

// A field of the request; absent counts as null.
Json field(const Json& request, const char* key) {
    const auto it = request.find(key);
    return it == request.end() ? Json(nullptr) : *it;
}

std::string text_field(const Json& request, const char* key) {
    const Json value = field(request, key);
    if (!value.is_string()) {
        throw std::runtime_error(std::string("'") + key + (value.is_null() ? "' is missing" : "' is not text"));
    }
    return value.get<std::string>();
}

Json result(bool ok, Json response) {
    Json out = Json::object();
    out["ok"] = ok;
    out["response"] = std::move(response);
    return out;
}

Json refusal(const std::string& message, int status) {
    return result(false, Json::array({Json{{"message", message}}, status}));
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
std::optional<Json> parse_body(const std::string& body) {
    try {
        return parse_json(body);
    } catch (const JsonError&) {
    }
    Json values = Json::array();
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
            values.push_back(parse_json(line));  // an empty line is not a value either
        } catch (const JsonError&) {
            return std::nullopt;
        }
        pos = end + 1;
    }
    return values;
}

std::string method_text(const Json& method) { return method.is_string() ? method.get<std::string>() : to_json_text(method); }

// ---------------------------------------------------------------------------------------------------------
// Installation helpers

// A package download gets no total limit, since a large package on a slow link must still arrive; it fails
// when the server cannot be reached in time or the transfer all but stops.
constexpr auto kDownloadConnectTimeout = std::chrono::seconds(30);
constexpr std::size_t kDownloadLowSpeedBytes = 1024;
constexpr auto kDownloadLowSpeedTime = std::chrono::seconds(60);
constexpr int kDownloadMaxRedirects = 5;
// dpkg -s answers from its database at once; the control channel waits meanwhile.
constexpr auto kDpkgTimeLimit = std::chrono::seconds(60);

bool is_text(const Json& value, const char* text) {
    return value.is_string() && value.get_ref<const std::string&>() == text;
}

// The file name rule of a downloaded package: it must stay inside the agent's directory.
bool is_plain_file_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

bool starts_with_no_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

bool is_sha256_hex(const Json& value) {
    if (!value.is_string()) {
        return false;
    }
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == 64 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

std::optional<std::string> requested_sha256(const Json& request) {
    const Json value = field(request, "sha256");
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
bool is_set(const Json& value) {
    switch (value.type()) {
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return value.get<double>() != 0;
        case Json::value_t::string:
            return !value.get_ref<const std::string&>().empty();  // Json::empty() is false for every text
        case Json::value_t::array:
        case Json::value_t::object:
            return !value.empty();
        default:
            return false;
    }
}

// Captured program output as log text: invalid UTF-8 bytes become U+FFFD.
std::string decoded(std::string_view bytes) {
    if (is_valid_utf8(bytes)) {
        return std::string(bytes);
    }
    std::string text;
    for (size_t i = 0; i < bytes.size();) {
        const size_t start = i;
        if (decode_utf8(bytes, i) < 0) {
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

bool is_redirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where a download writes: the package path itself, or a temporary file beside it that takes the package
// path's place on commit and is removed otherwise, so the package path never holds an unchecked file.
class PackageFile {
public:
    PackageFile(std::string path, bool via_temporary) : path_(std::move(path)) {
        if (via_temporary) {
            temporary_ = path_ + ".XXXXXX";
            fd_.reset(::mkostemp(temporary_.data(), O_CLOEXEC));
            if (!fd_) {
                temporary_.clear();
                throw_errno("cannot create a temporary file beside " + path_);
            }
        } else {
            fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
            if (!fd_) {
                throw_errno("cannot open " + path_);
            }
        }
    }
    ~PackageFile() {
        if (!temporary_.empty()) {
            fd_.reset();
            ::unlink(temporary_.c_str());
        }
    }
    PackageFile(const PackageFile&) = delete;
    PackageFile& operator=(const PackageFile&) = delete;

    void write(std::string_view piece) {
        while (!piece.empty()) {
            const ssize_t n = ::write(fd_.get(), piece.data(), piece.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                throw_errno("cannot write " + written_path());
            }
            piece.remove_prefix(static_cast<size_t>(n));
        }
    }

    void commit() {
        if (!temporary_.empty() && ::fchmod(fd_.get(), 0644) != 0) {
            throw_errno("cannot set the mode of " + temporary_);
        }
        if (::close(fd_.release()) != 0) {
            throw_errno("cannot write " + written_path());
        }
        if (!temporary_.empty()) {
            if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
                throw_errno("cannot move " + temporary_ + " to " + path_);
            }
            temporary_.clear();
        }
    }

private:
    const std::string& written_path() const { return temporary_.empty() ? path_ : temporary_; }
    [[noreturn]] static void throw_errno(const std::string& what) {
        throw std::runtime_error(what + ": " + std::strerror(errno));
    }

    std::string path_;
    std::string temporary_;
    UniqueFd fd_;
};

}  // namespace

VokAgentApi::VokAgentApi(std::string name_, const Logger* upstream_logger)
    : VokObject(std::move(name_), upstream_logger) {}

Json VokAgentApi::forward_request(const Json& request) {
    const Json method = field(request, "method");
    const Json headers = field(request, "headers");
    const Json body = field(request, "body");
    const Json target = field(request, "target");
    const Json verify = field(request, "verify");

    platform::HttpRequest call;
    if (target == "port") {
        call.url = text_field(request, "base_url") + text_field(request, "url");
    } else if (target == "socket") {
        const std::string base_url = text_field(request, "base_url");
        call.unix_socket = socket_path_of(base_url);
        struct stat st{};
        if (::stat(call.unix_socket.c_str(), &st) != 0) {
            return refusal("Target socket not found", 404);
        }
        // The socket path stands in for the host; what follows it is the request target.
        call.url = "http://localhost" + text_field(request, "url");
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
        call.body = to_json_text(body);
        if (!has_content_type) {
            call.headers.emplace_back("Content-Type", "application/json");
        }
    }
    call.verify = verify != false;  // only an explicit false turns verification off
    call.timeout = kForwardTimeout;

    const platform::HttpResponse answer = platform::http_request(call);
    logger->debug("RESPONSE : " + answer.body);
    std::optional<Json> parsed = parse_body(answer.body);
    if (!parsed) {
        return refusal("Failed to resolve " + answer.body + ", not json type", 400);
    }
    return result(true, Json::array({std::move(*parsed), answer.status}));
}

// ---------------------------------------------------------------------------------------------------------
// Installation

std::optional<std::string> VokAgentApi::install_refusal(const Json& request) {
    const Json type = field(request, "software_type");
    const Json name = field(request, "name");
    if (is_text(type, "apt")) {
        // apt takes an argument that begins with "-" as an option, and it runs as root.
        if (name.is_string() && name.get_ref<const std::string&>().starts_with('-')) {
            return "Invalid package name: it must not begin with '-'";
        }
        return std::nullopt;
    }
    if (!is_text(type, "deb")) {
        return std::nullopt;
    }
    if (!name.is_string() || !is_plain_file_name(name.get<std::string>())) {
        return "Invalid package name: a plain file name is required (not empty, no '/', not '.' or '..')";
    }
    const Json url = field(request, "url");
    if (!url.is_string()) {
        return "Missing package url";
    }
    const Json sha256 = field(request, "sha256");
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

bool VokAgentApi::is_installed(const Json& package, const Json& package_version, const Json& package_type) {
    if (!is_text(package_type, "deb") && !is_text(package_type, "apt")) {
        logger->warning("Unknown package type");
        return false;
    }
    if (!package.is_string()) {
        throw std::runtime_error("'name' is not text");
    }
    return is_installed_deb(package.get<std::string>(), package_version);
}

bool VokAgentApi::is_installed_deb(const std::string& package, const Json& /*package_version*/) {
    const auto result =
        platform::run_command({"dpkg", "-s", package}, {.capture = true, .time_limit = kDpkgTimeLimit});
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

void VokAgentApi::install_software(const Json& request) {
    const Json type = field(request, "software_type");
    if (is_text(type, "deb")) {
        const std::string path =
            download(text_field(request, "url"), text_field(request, "name"), requested_sha256(request));
        if (!install_deb(path)) {
            return;
        }
    } else if (is_text(type, "apt")) {
        if (!install_apt(text_field(request, "name"))) {
            return;
        }
    } else {
        return;
    }
    if (is_set(field(request, "reboot"))) {
        platform::run_command({"sudo", "reboot"});  // its exit status tells nothing more
    }
}

std::string VokAgentApi::download(const std::string& url, const std::string& filename,
                                  const std::optional<std::string>& sha256) {
    if (!is_plain_file_name(filename)) {
        throw std::runtime_error("'" + filename + "' is not a plain file name");
    }
    const std::string package_path = g->ROOT_DIRECTORY + filename;
    std::string current = url;
    for (int redirects = 0;; ++redirects) {
        platform::HttpRequest request;
        request.url = current;
        request.verify = true;  // a package is code we run as root: SSL_VERIFY does not apply
        request.connect_timeout = kDownloadConnectTimeout;
        request.low_speed_bytes = kDownloadLowSpeedBytes;
        request.low_speed_time = kDownloadLowSpeedTime;
        // Redirects are followed here rather than by the client, so that each new address is checked.
        request.max_redirects = 0;

        std::optional<std::string> location;
        std::optional<PackageFile> file;
        std::optional<platform::Sha256> digest;
        const auto open_file = [&] {
            file.emplace(package_path, sha256.has_value());
            if (sha256) {
                digest.emplace();
            }
        };
        platform::HttpBodySink sink;
        sink.on_head = [&](const platform::HttpResponse& head) {
            if (is_redirect(head.status)) {
                if (const std::string* to = platform::find_header(head.headers, "Location")) {
                    location = *to;
                    return;
                }
            }
            if (head.status >= 400 && head.status <= 599) {
                throw std::runtime_error("GET " + current + " answered HTTP " + std::to_string(head.status));
            }
            open_file();
        };
        sink.on_piece = [&](std::string_view piece) {
            if (!file || piece.empty()) {
                return;  // the body of a redirect
            }
            file->write(piece);
            if (digest) {
                digest->update(piece);
            }
        };
        platform::http_request(request, sink);

        if (location) {
            if (redirects >= kDownloadMaxRedirects) {
                throw std::runtime_error("GET " + url + ": more than " +
                                         std::to_string(kDownloadMaxRedirects) + " redirects");
            }
            current = platform::resolve_location(current, *location);
            if (!sha256 && !starts_with_no_case(current, "https://")) {
                throw std::runtime_error("GET " + url + " redirects to " + current +
                                         ", which is not https://, and the request has no sha256");
            }
            continue;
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
        file->commit();
        return package_path;
    }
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
    const std::vector<std::string> install{"sudo", "apt", "install", "-y", package_name};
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

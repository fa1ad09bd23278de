// The "install" route and its job: fake sudo, dpkg, apt and reboot first on PATH, a fake update script in the
// agent's directory, packages served by a loopback HTTP(S) server, and the job as a real forked process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "agent_env.hpp"
#include "fd_capture.hpp"
#include "http_fixture.hpp"
#include "platform/sha256.hpp"
#include "read_file.hpp"
#include "scoped_env.hpp"
#include "test_certs.hpp"
#include "vokagent.hpp"
#include "wait_until.hpp"

namespace vok {
namespace {

using test::FixtureResponse;
using test::HttpFixture;
using test::RecordedRequest;
using testing::HasSubstr;
using testing::Not;

constexpr auto kDeadline = std::chrono::seconds(60);  // generous: the machine is shared and busy

using test::read_file;

bool exists(const std::string& path) {
    return std::filesystem::exists(path);
}

using test::wait_until;

// The state letter of a process in /proc ('Z' for a zombie), or 0 when it no longer exists.
char process_state(pid_t pid) {
    // Parsing from the last ')' skips the command name, which may itself hold spaces or
    // parentheses. The state letter sits two characters after it, past the separating space. A
    // text too short to reach that position yields 0.
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

// Hex SHA-256 of data, used to build the sha256 field a request carries.
std::string sha256_of(const std::string& data) {
    platform::Sha256 digest;
    digest.update(data);
    return digest.hex_digest();
}

using test::ScopedEnv;

// Shared setup for the install tests. It puts shell-script fakes in a temporary bin directory
// ahead of PATH, trusts the test CA, captures standard error, and reaps any job left in
// agent.background_process. Tests steer the fakes through marker files in that directory:
// <name>.exit sets an exit status, installed.<name> feeds dpkg, and hold keeps the update script
// waiting.
class InstallTest : public testing::Test {
  protected:
    void SetUp() override {
        // Each fake records its arguments, one invocation per line, in <bin>/<name>.args.
        const std::string b = bin.path();
        // The sudo fake logs its arguments and then execs them, so commands it runs are found
        // through the same PATH and log their own calls.
        script(b + "/sudo", "printf '%s\\n' \"$*\" >> " + b + "/sudo.args\nexec \"$@\"\n");
        // The fakes take the package name from their last argument.
        script(b + "/dpkg", "printf '%s\\n' \"$*\" >> " + b +
                                "/dpkg.args\n"
                                "for name; do :; done\n"
                                "if [ -f \"" +
                                b + "/installed.$name\" ]; then cat \"" + b +
                                "/installed.$name\"; exit 0; fi\n"
                                "echo \"dpkg-query: package '$name' is not installed\" >&2\nexit 1\n");
        // apt update exits with the number in apt-update.exit, or 0 when the file is absent. apt
        // install always prints a "Setting up" line on stdout and an "Unable to locate" line on
        // stderr, so tests can check which stream the job logs in each outcome.
        script(b + "/apt",
               "printf '%s\\n' \"$*\" >> " + b +
                   "/apt.args\n"
                   "case \"$1\" in\n"
                   "update) exit $(cat " +
                   b +
                   "/apt-update.exit 2>/dev/null || echo 0) ;;\n"
                   "install) for name; do :; done\n"
                   "  echo \"Setting up $name ...\"; echo \"E: Unable to locate package $name\" >&2\n"
                   "  exit $(cat " +
                   b +
                   "/apt-install.exit 2>/dev/null || echo 0) ;;\n"
                   "esac\n");
        // reboot only records. An empty $* leaves a trailing space, which is why tests expect
        // "reboot \n".
        script(b + "/reboot", "printf 'reboot %s\\n' \"$*\" >> " + b + "/reboot.args\n");
        // The update script keeps a copy of what it was given, and waits while <bin>/hold exists.
        script(update_script, "printf '%s\\n' \"$*\" >> " + b + "/update.args\ncp \"$1\" " + b +
                                  "/update.seen\n"
                                  "while [ -f " +
                                  b +
                                  "/hold ]; do sleep 0.02; done\n"
                                  "exit $(cat " +
                                  b + "/update.exit 2>/dev/null || echo 0)\n");

        // The bin directory goes first so the fakes shadow the real commands.
        path_env.emplace("PATH", b + ":" + std::getenv("PATH"));
        // Naming the test CA lets the job trust the HTTPS fixtures. Rows that must distrust it
        // override the variable in a nested ScopedEnv.
        ca_env.emplace("SSL_CERT_FILE", test::test_ca_file());
        // The job logs in its own process: its lines reach us only through standard error.
        stderr_capture.emplace(2);
        // Through this handler, log records reach standard error, where stderr_capture collects
        // them for new_log.
        env.daemon_logger.add_handler(&stderr_handler);
    }

    // Removing hold first lets a waiting update script finish. A job that still runs past
    // kDeadline is killed with SIGKILL and joined, so no test leaves a process behind. The
    // overrides are then undone in reverse order of SetUp.
    void TearDown() override {
        std::filesystem::remove(bin.path() + "/hold");
        {
            std::lock_guard guard(agent.job_lock);
            if (agent.background_process && !agent.background_process->join_for(kDeadline)) {
                agent.background_process->kill(SIGKILL);
                agent.background_process->join();
            }
        }
        env.daemon_logger.remove_handler(&stderr_handler);
        stderr_capture.reset();
        ca_env.reset();
        path_env.reset();
    }

    // Writes a /bin/sh script and makes it executable. The temporary ofstream is flushed and
    // closed at the end of its statement, before chmod runs.
    void script(const std::string& path, const std::string& body) {
        std::ofstream(path) << "#!/bin/sh\n" << body;
        ::chmod(path.c_str(), 0755);
    }

    // Tests expect the record of a fake that was never called to read as the empty string.
    std::string record(const std::string& name) { return read_file(bin.path() + "/" + name + ".args"); }
    void set_exit(const std::string& name, int status) {
        std::ofstream(bin.path() + "/" + name + ".exit") << status;
    }
    // Clears the per-fake logs between table rows so each row sees only its own calls. Exit and
    // marker files stay, so rows reset those themselves.
    void forget_records() {
        for (const char* name : {"sudo", "dpkg", "apt", "reboot", "update"}) {
            std::filesystem::remove(bin.path() + "/" + name + ".args");
        }
    }

    // Passes a request to the agent's handler and renders the reply as JSON text, the form the
    // tests compare against.
    std::string answer(const platform::Json& request) {
        return platform::to_json_text(agent.request_handler(request));
    }

    // Waits for the job in the slot to end and gives its exit code.
    int wait_for_job() {
        // The join runs under job_lock, as in TearDown. An empty slot counts as a failure and
        // gives -1, which no expected exit code matches.
        std::lock_guard guard(agent.job_lock);
        EXPECT_TRUE(agent.background_process.has_value());
        if (!agent.background_process) {
            return -1;
        }
        EXPECT_TRUE(agent.background_process->join_for(kDeadline)) << "the job did not end";
        return WEXITSTATUS(agent.background_process->join());
    }

    // What the job (and the agent) logged on standard error since the last call.
    std::string new_log() {
        const std::string all = stderr_capture->text();
        // log_seen is the length already handed out, so each call yields only what was logged
        // since. The capture is taken to only grow.
        std::string fresh = all.substr(log_seen);
        log_seen = all.size();
        return fresh;
    }

    // apt asks for a repository package; deb asks for a file downloaded from url. Neither carries
    // sha256 or reboot, which tests add when needed.
    static platform::Json apt(const std::string& name) {
        return {{"type", "agent"},
                {"service", "install"},
                {"name", name},
                {"version", "1.0"},
                {"software_type", "apt"}};
    }
    static platform::Json deb(const std::string& name, const std::string& url) {
        return {{"type", "agent"},  {"service", "install"},   {"name", name},
                {"version", "2.1"}, {"software_type", "deb"}, {"url", url}};
    }

    // Members are built in declaration order: env comes first because the agent logs to
    // env.daemon_logger and update_script is built from env.root().
    test::AgentEnv env;
    VokAgent agent{&env.daemon_logger};
    test::TempDir bin;
    const std::string update_script = env.root() + "update_service.sh";
    std::optional<ScopedEnv> path_env;
    std::optional<ScopedEnv> ca_env;
    std::optional<test::FdCapture> stderr_capture;
    platform::StderrLogHandler stderr_handler;
    size_t log_seen = 0;
};

// Logger name that leads the agent API's log lines, as in "<kApi> - DEBUG - ...".
constexpr const char* kApi = "VokAgentDaemon.VokAgent.VokAgentApi";

constexpr const char* kAgentsOwnFile =
    "Invalid package name: names beginning with org_token, device_token or update_service are the agent's "
    "own "
    "files";

// Every invalid request must be answered ok false with its message and leave the slot empty, and
// none may call dpkg or sudo. The server runs so that any download would show in
// server.requests().
TEST_F(InstallTest, RefusedRequestsStartNothing) {
    HttpFixture server([](const RecordedRequest&) { return FixtureResponse{.body = "package"}; });
    const std::string http = server.base_url() + "/p.deb";
    const std::string sha = sha256_of("package");
    struct Case {
        platform::Json request;
        const char* message;
    };
    // Both helpers take the Json by value, so each row edits its own copy of good.
    const auto without = [](platform::Json request, const char* key) {
        request.erase(key);
        return request;
    };
    const auto with = [](platform::Json request, const char* key, platform::Json value) {
        request[key] = std::move(value);
        return request;
    };
    const platform::Json good = with(deb("p.deb", http), "sha256", sha);
    // The row with type "rpm" and name "-x" expects the name error, so the name is checked before
    // the type. The NUL row is 17 bytes: "hello"(5) + NUL(1) + "--reinstall"(11).
    const Case cases[] = {
        {without(good, "name"), "'name'"},
        {without(good, "version"), "'version'"},
        {without(good, "software_type"), "'software_type'"},
        {with(good, "software_type", "DEB"), "Unknown package type"},
        {with(good, "software_type", "rpm"), "Unknown package type"},
        {with(good, "name", "../p.deb"),
         "Invalid package name: a plain file name is required (not empty, no '/', not '.' or '..')"},
        {with(good, "name", "sub/p.deb"),
         "Invalid package name: a plain file name is required (not empty, no '/', not '.' or '..')"},
        {with(good, "name", ".."),
         "Invalid package name: a plain file name is required (not empty, no '/', not '.' or '..')"},
        {with(good, "name", ""),
         "Invalid package name: a plain file name is required (not empty, no '/', not '.' or '..')"},
        {with(good, "name", 7),
         "Invalid package name: a plain file name is required (not empty, no '/', not '.' or '..')"},
        {without(good, "url"), "Missing package url"},
        {with(good, "url", nullptr), "Missing package url"},
        {with(good, "sha256", "abc"), "Invalid sha256: 64 hex digits are required"},
        {without(good, "sha256"),
         "Refused plain http:// package url without sha256: the package could be altered on its way"},
        {with(good, "url", "ftp://127.0.0.1/p.deb"), "Invalid package url: http:// or https:// is required"},
        {apt("-oAPT::Update::Pre-Invoke::=touch"), "Invalid package name: it must not begin with '-'"},
        // A name reaches dpkg (and apt) whatever the type, and names the file for "deb".
        {with(good, "name", "--admindir=x"), "Invalid package name: it must not begin with '-'"},
        {with(with(good, "software_type", "rpm"), "name", "-x"),
         "Invalid package name: it must not begin with '-'"},
        {apt(std::string("hello\0--reinstall", 17)),
         "Invalid package name: it must not hold control characters"},
        {with(good, "name", "p\n.deb"), "Invalid package name: it must not hold control characters"},
        {apt("p\x7f"), "Invalid package name: it must not hold control characters"},
        {with(good, "name", "device_token"), kAgentsOwnFile},
        {with(good, "name", "org_token"), kAgentsOwnFile},
        {with(good, "name", "update_service.sh"), kAgentsOwnFile},
        {with(good, "name", "update_service.sh.orig"), kAgentsOwnFile},
    };
    for (const auto& c : cases) {
        const platform::Json expected = {
            {"ok", false}, {"message", c.message}, {"type", "agent"}, {"service", "install"}};
        EXPECT_EQ(answer(c.request), platform::to_json_text(expected)) << platform::to_json_text(c.request);
        EXPECT_FALSE(agent.background_process.has_value()) << platform::to_json_text(c.request);
    }
    // The two unknown-type rows are "DEB" and "rpm"; "DEB" shows the type match is case-sensitive.
    EXPECT_EQ(env.log.count("WARNING - Unknown package type"), 2u);
    EXPECT_EQ(env.log.count("WARNING - Exception during handling request"), 3u);  // only the missing fields
    EXPECT_EQ(record("dpkg"), "");
    EXPECT_EQ(record("sudo"), "");

    // The job's own download refuses them too, before any traffic.
    env.write("device_token", "the device token");
    for (const char* name : {"device_token", "update_service.sh", "-x.deb"}) {
        // download is called directly with a valid URL and digest, so each refusal comes from the
        // file name alone.
        EXPECT_THROW(agent.agentapi.download(http, name, sha), std::runtime_error) << name;
    }
    EXPECT_EQ(read_file(env.root() + "device_token"), "the device token");
    // The file still begins with the fake's shebang, so the update script was not replaced.
    EXPECT_EQ(read_file(update_script).substr(0, 10), "#!/bin/sh\n");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(InstallTest, PackageThatDpkgKnowsIsNotInstalledAgain) {
    // Only the second "Version:" starts a line, so it is the one logged. The indented one is
    // skipped and the later "Version: 3" is not used.
    std::ofstream(bin.path() + "/installed.vim")
        << "Package: vim\nStatus: install ok installed\n  Version: 1\n"
        << "Version: 2:9.0.1378-2 \nVersion: 3\n";
    EXPECT_EQ(
        answer(apt("vim")),
        R"({"ok": true, "message": "Package already installed", "type": "agent", "service": "install"})");
    EXPECT_TRUE(env.log.contains(std::string(kApi) +
                                 " - DEBUG - Package vim already installed Version: 2:9.0.1378-2"));
    EXPECT_EQ(record("dpkg"), "-s -- vim\n");
    // An installed package is answered at once, with no job started.
    EXPECT_FALSE(agent.background_process.has_value());

    // Only a "Version:" at the very start of a line counts, and the asked version plays no part.
    std::ofstream(bin.path() + "/installed.nano") << "Package: nano\n Version: 7.2\n";
    // nano's only "Version:" is indented, so nano counts as not installed and a job runs apt
    // update and then apt install.
    EXPECT_EQ(answer(apt("nano")),
              R"({"ok": true, "message": "Installing...", "type": "agent", "service": "install"})");
    EXPECT_EQ(wait_for_job(), 0);
    EXPECT_EQ(record("apt"), "update\ninstall -y -- nano\n");
}

TEST_F(InstallTest, AptInstallsAndRebootsOnlyWhenAsked) {
    struct Case {
        std::optional<platform::Json> reboot;
        bool reboots;
    };
    // Rows follow JSON truthiness. Absent, null, false, zero, the empty string, the empty array
    // and the empty object do not reboot. Any other value reboots, including -0.5 and the string
    // "no".
    const Case cases[] = {
        {std::nullopt, false},
        {platform::Json(nullptr), false},
        {false, false},
        {0, false},
        {0.0, false},
        {"", false},
        {platform::Json::array(), false},
        {platform::Json::object(), false},
        {true, true},
        {1, true},
        {-0.5, true},
        {"no", true},
        {platform::Json::array({0}), true},
        {platform::Json{{"a", false}}, true},
    };
    for (const auto& c : cases) {
        const std::string what = c.reboot ? platform::to_json_text(*c.reboot) : "absent";
        forget_records();
        platform::Json request = apt("htop");
        if (c.reboot) {
            request["reboot"] = *c.reboot;
        }
        EXPECT_EQ(answer(request),
                  R"({"ok": true, "message": "Installing...", "type": "agent", "service": "install"})");
        EXPECT_EQ(wait_for_job(), 0) << what;
        EXPECT_EQ(record("dpkg"), "-s -- htop\n") << what;
        EXPECT_EQ(record("apt"), "update\ninstall -y -- htop\n") << what;
        // Each apt call and the reboot go through sudo in this order, with reboot last.
        EXPECT_EQ(record("sudo"),
                  std::string("apt update\napt install -y -- htop\n") + (c.reboots ? "reboot\n" : ""))
            << what;
        EXPECT_EQ(record("reboot"), c.reboots ? "reboot \n" : "") << what;
        const std::string log = new_log();
        EXPECT_THAT(log, HasSubstr(std::string(kApi) + " - DEBUG - Successfully installed htop\n")) << what;
        EXPECT_THAT(log, HasSubstr(std::string(kApi) + " - DEBUG - Setting up htop ...\n")) << what;
        EXPECT_THAT(log, Not(HasSubstr("Unable to locate"))) << what;  // a successful install's stderr
    }
}

TEST_F(InstallTest, AptFailuresAreLoggedAndStopTheJob) {
    struct Case {
        const char* failing;
        std::vector<std::string> errors;
        const char* apt_calls;
    };
    // A failing update stops the job before install. A failing install logs its status and then
    // its captured stderr as a second ERROR record. Reboot is asked for in both rows and must
    // never run.
    const Case cases[] = {
        {"apt-update", {"Failed to install htop: sudo apt update exited with status 100"}, "update\n"},
        {"apt-install",
         {"Failed to install htop: sudo apt install -y -- htop exited with status 100",
          "E: Unable to locate package htop\n"},
         "update\ninstall -y -- htop\n"},
    };
    for (const auto& c : cases) {
        forget_records();
        // The first row's apt-update.exit is removed so the second row's update succeeds; set_exit
        // then makes the chosen step exit 100.
        std::filesystem::remove(bin.path() + "/apt-update.exit");
        set_exit(c.failing, 100);
        platform::Json request = apt("htop");
        request["reboot"] = true;
        EXPECT_EQ(answer(request),
                  R"({"ok": true, "message": "Installing...", "type": "agent", "service": "install"})");
        EXPECT_EQ(wait_for_job(), 1) << c.failing;  // the job tells its failure by its exit status
        EXPECT_EQ(record("apt"), c.apt_calls) << c.failing;
        EXPECT_EQ(record("reboot"), "") << c.failing;
        // One record per ERROR; the second holds the captured error output as its whole message.
        const std::string log = new_log();
        size_t errors = 0;
        // Each " - ERROR - " marks one record; the search resumes one past each match.
        for (size_t at = 0; (at = log.find(" - ERROR - ", at)) != std::string::npos; ++at)
            ++errors;
        EXPECT_EQ(errors, c.errors.size()) << c.failing;
        for (const auto& e : c.errors) {
            EXPECT_THAT(log, HasSubstr(std::string(kApi) + " - ERROR - " + e)) << c.failing;
        }
    }
}

TEST_F(InstallTest, DebIsDownloadedAndHandedToTheUpdateScript) {
    // 100*1024 + 17 = 102,417 bytes of non-text data. With 30,000-byte chunks that is three full
    // chunks and one of 12,417, so the last chunk is partial.
    std::string package(100 * 1024 + 17, '\0');
    for (size_t i = 0; i < package.size(); ++i)
        package[i] = static_cast<char>(i * 131 % 251);
    HttpFixture server(
        [&](const RecordedRequest& r) {
            // "/latest" redirects to the pool path, so the server records two requests.
            if (r.target == "/latest")
                return FixtureResponse{.status = 302, .headers = {{"Location", "/pool/tool.deb"}}};
            return FixtureResponse{.body = package, .chunked = true, .piece_size = 30000};
        },
        {.tls = true});
    const std::string name = "tool_2.1_amd64.deb";
    const std::string path = env.root() + name;
    // A stale file sits at the target path to prove the download overwrites it.
    env.write(name, "an older package that must be overwritten");

    platform::Json request = deb(name, server.base_url() + "/latest");
    // The string "no" is truthy, so this job reboots.
    request["reboot"] = "no";
    EXPECT_EQ(answer(request),
              R"({"ok": true, "message": "Installing...", "type": "agent", "service": "install"})");
    EXPECT_EQ(wait_for_job(), 0);

    EXPECT_EQ(record("dpkg"), "-s -- " + name + "\n");  // a file name no installed package bears
    const auto got = server.requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].target, "/pool/tool.deb");
    EXPECT_TRUE(read_file(path) == package) << "the package path does not hold the download";
    // update.seen is the script's own copy made when it ran. It proves the file was complete
    // before the script started.
    EXPECT_TRUE(read_file(bin.path() + "/update.seen") == package) << "the script did not see the whole file";
    EXPECT_EQ(record("update"), path + "\n");
    // sudo ran the update script with the package path and then reboot.
    EXPECT_EQ(record("sudo"), update_script + " " + path + "\nreboot\n");
    EXPECT_EQ(record("reboot"), "reboot \n");
    const std::string log = new_log();
    EXPECT_THAT(log, HasSubstr(std::string(kApi) + " - DEBUG - " + update_script + " " + path + "\n"));
    EXPECT_THAT(log, HasSubstr(std::string(kApi) + " - DEBUG - Successfully installed " + path + "\n"));
}

TEST_F(InstallTest, PlainHttpNeedsAMatchingSha256) {
    const std::string package = "a small package";
    HttpFixture server([&](const RecordedRequest&) { return FixtureResponse{.body = package}; });
    const std::string path = env.root() + "p.deb";
    const auto files_in_root = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(env.root())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    };

    platform::Json request = deb("p.deb", server.base_url() + "/p.deb");
    // A digest of other data forces a mismatch on the first attempt.
    request["sha256"] = sha256_of("something else");
    request["reboot"] = true;
    ASSERT_EQ(answer(request),
              R"({"ok": true, "message": "Installing...", "type": "agent", "service": "install"})");
    // The mismatch fails the job with exit 1 before sudo is ever called.
    EXPECT_EQ(wait_for_job(), 1);
    EXPECT_THAT(new_log(), HasSubstr(std::string(kApi) + " - ERROR - Installation failed: SHA-256 of "));
    EXPECT_EQ(files_in_root(), std::vector<std::string>{"update_service.sh"});  // no temporary file left
    EXPECT_EQ(record("sudo"), "");

    // Upper-case hex is the same digest.
    std::string upper = sha256_of(package);
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    request["sha256"] = upper;
    ASSERT_EQ(answer(request),
              R"({"ok": true, "message": "Installing...", "type": "agent", "service": "install"})");
    EXPECT_EQ(wait_for_job(), 0);
    EXPECT_EQ(read_file(path), package);
    // After success the root holds exactly the package and the script.
    EXPECT_EQ(files_in_root(), (std::vector<std::string>{"p.deb", "update_service.sh"}));
    EXPECT_EQ(record("update"), path + "\n");
    EXPECT_EQ(record("reboot"), "reboot \n");
}

TEST_F(InstallTest, FailedDebJobsInstallNothingAndNeverReboot) {
    // The plain server must never be reached; the HTTPS server's "/downgrade" redirects to it.
    HttpFixture plain([](const RecordedRequest&) { return FixtureResponse{.body = "plain package"}; });
    HttpFixture secure(
        [&](const RecordedRequest& r) {
            if (r.target == "/missing")
                return FixtureResponse{.status = 404, .body = "not here"};
            if (r.target == "/downgrade") {
                return FixtureResponse{.status = 301, .headers = {{"Location", plain.base_url() + "/p.deb"}}};
            }
            return FixtureResponse{.body = "package"};
        },
        {.tls = true});
    struct Case {
        const char* what;
        std::string url;
        bool script_fails;
        bool trust_ca;
        std::string error;  // the job's ERROR line
        bool file_written;
    };
    const std::string path = env.root() + "p.deb";
    // The downgrade row is refused at the redirect because the request has no sha256; the check
    // after the loop shows the plain server saw nothing. Only the failing-script row gets as far
    // as writing the file.
    const Case cases[] = {
        {"404", secure.base_url() + "/missing", false, true,
         "Installation failed: GET " + secure.base_url() + "/missing answered HTTP 404", false},
        {"redirect to plain http", secure.base_url() + "/downgrade", false, true,
         "Installation failed: GET " + secure.base_url() + "/downgrade redirects to " + plain.base_url() +
             "/p.deb, which is not https://, and the request has no sha256",
         false},
        {"untrusted certificate", secure.base_url() + "/p.deb", false, false, "Installation failed: ", false},
        {"script exits 1", secure.base_url() + "/p.deb", true, true,
         "Failed to install " + path + ": sudo " + update_script + " " + path + " exited with status 1",
         true},
    };
    for (const auto& c : cases) {
        forget_records();
        std::filesystem::remove(path);
        // A failing script still ran, so its file exists and its arguments are recorded, yet
        // reboot is skipped.
        set_exit("update", c.script_fails ? 1 : 0);
        // For the untrusted row, the override of SSL_CERT_FILE lasts only for this iteration.
        std::optional<ScopedEnv> no_ca;
        if (!c.trust_ca)
            no_ca.emplace("SSL_CERT_FILE", "/nonexistent");
        platform::Json request = deb("p.deb", c.url);
        request["reboot"] = true;
        EXPECT_EQ(answer(request),
                  R"({"ok": true, "message": "Installing...", "type": "agent", "service": "install"})")
            << c.what;
        // The exit code is not compared here; the ERROR line carries the outcome.
        wait_for_job();
        EXPECT_THAT(new_log(), HasSubstr(std::string(kApi) + " - ERROR - " + c.error)) << c.what;
        EXPECT_EQ(exists(path), c.file_written) << c.what;
        EXPECT_EQ(record("update"), c.script_fails ? path + "\n" : "") << c.what;
        EXPECT_EQ(record("reboot"), "") << c.what;
    }
    EXPECT_TRUE(plain.requests().empty());
}

TEST_F(InstallTest, RunningJobBlocksTheNextInstall) {
    HttpFixture server([](const RecordedRequest&) { return FixtureResponse{.body = "package"}; },
                       {.tls = true});
    // While this file exists the update script loops, keeping the first job alive in the slot.
    std::ofstream(bin.path() + "/hold");
    platform::Json first = deb("first.deb", server.base_url() + "/first.deb");
    first["reboot"] = true;
    ASSERT_EQ(answer(first),
              R"({"ok": true, "message": "Installing...", "type": "agent", "service": "install"})");
    // update.args appears once the script has started, so the job now holds the slot.
    ASSERT_TRUE(wait_until([&] { return exists(bin.path() + "/update.args"); }));

    const char* busy =
        R"({"ok": false, "message": "Please disconnect the remote terminal and try again", "type": "agent", "service": "install"})";
    EXPECT_EQ(answer(apt("htop")), busy);
    EXPECT_EQ(answer(deb("second.deb", server.base_url() + "/second.deb")), busy);
    EXPECT_FALSE(env.log.contains("WARNING"));  // an ordinary answer, not a failure

    // A terminal request neither waits for the installation nor ends it: answered at once, and the job
    // goes on holding the slot.
    agent.terminal_app =
        std::make_shared<VokShellDaemon>("ws://127.0.0.1:9", "old", "VokShellDaemon", agent.logger);
    const platform::Json terminal = {{"type", "agent"}, {"service", "terminal"}};
    const char* running =
        R"({"ok": false, "message": "an installation is running; try again when it has finished", "type": "agent", "service": "terminal"})";
    for (const char* action : {"disconnect", "connect"}) {
        platform::Json request = terminal;
        request["action"] = action;
        request["websocket_ip"] = "ws://127.0.0.1:9";
        request["room_id"] = "new";
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(answer(request), running) << action;
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5)) << action;
        ASSERT_TRUE(agent.background_process.has_value()) << action;
        EXPECT_TRUE(agent.background_process->alive()) << action;
    }

    // Removing hold lets the script finish and the first job end.
    std::filesystem::remove(bin.path() + "/hold");
    {
        std::lock_guard guard(agent.job_lock);
        ASSERT_TRUE(agent.background_process->join_for(kDeadline));
        EXPECT_EQ(WEXITSTATUS(agent.background_process->join()), 0);
    }
    // Once it has ended, "disconnect" empties the slot.
    platform::Json disconnect = terminal;
    disconnect["action"] = "disconnect";
    EXPECT_EQ(answer(disconnect),
              R"({"ok": true, "message": "disconnected", "type": "agent", "service": "terminal"})");
    EXPECT_FALSE(agent.background_process.has_value());
    EXPECT_EQ(record("reboot"), "reboot \n");  // the first job went on to its end
    EXPECT_EQ(record("apt"), "");
    // Only first.deb was downloaded; the refused second request made no HTTP request.
    EXPECT_EQ(server.requests().size(), 1u);

    // Any job in the slot counts, a terminal session too.
    platform::StopSignal stop;
    {
        std::lock_guard guard(agent.job_lock);
        // A plain shell reading fd 3, the stop signal's read end passed through pass_fds, occupies
        // the slot. stop.set() at the end lets it finish so TearDown need not kill it.
        agent.background_process =
            platform::ChildProcess::spawn({"/bin/sh", "-c", "cat <&3"}, {.pass_fds = {stop.read_fd()}});
    }
    EXPECT_EQ(answer(apt("htop")), busy);
    stop.set();
}

TEST_F(InstallTest, EndedJobLeavesNoZombieAndIsDroppedByTheNextRequest) {
    ASSERT_EQ(answer(apt("htop")),
              R"({"ok": true, "message": "Installing...", "type": "agent", "service": "install"})");
    const pid_t first = agent.background_process->pid();
    // Reaped as it ends, while the slot still holds it.
    ASSERT_TRUE(wait_until([&] { return process_state(first) == 0; }))
        << "the job did not end or was not reaped";
    EXPECT_TRUE(agent.background_process.has_value());
    EXPECT_FALSE(agent.background_process->alive());

    // A request that fails on a missing field still drops the ended job and empties the slot.
    platform::Json no_version = apt("htop");
    no_version.erase("version");
    EXPECT_EQ(answer(no_version),
              R"({"ok": false, "message": "'version'", "type": "agent", "service": "install"})");
    EXPECT_EQ(process_state(first), 0);
    EXPECT_FALSE(agent.background_process.has_value());

    forget_records();
    ASSERT_EQ(answer(apt("nano")),
              R"({"ok": true, "message": "Installing...", "type": "agent", "service": "install"})");
    // A new pid shows a fresh job took the emptied slot.
    EXPECT_NE(agent.background_process->pid(), first);
    EXPECT_EQ(wait_for_job(), 0);
    EXPECT_EQ(record("apt"), "update\ninstall -y -- nano\n");
}

// The agent's directory on a small file system of its own, for the cases where the disk is the point.
class SmallDisk {
  public:
    // Mounting needs privileges, so a failure is stored in ok_ instead of thrown, letting the test
    // skip.
    explicit SmallDisk(const char* size) {
        ok_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
    }
    // The destructor body detaches the mount before dir_ is destroyed, since members are destroyed
    // after the body, so TempDir removes a plain directory.
    ~SmallDisk() {
        if (ok_) {
            ::umount2(dir_.path().c_str(), MNT_DETACH);
        }
    }
    bool mounted() const { return ok_; }
    std::string root() const { return dir_.path() + "/"; }
    std::uint64_t free_bytes() const {
        struct statvfs fs {};
        ::statvfs(dir_.path().c_str(), &fs);
        // f_bavail counts blocks free to unprivileged users, in units of f_frsize; for example,
        // 2048 blocks of 4096 bytes is 8 MiB.
        return std::uint64_t{fs.f_bavail} * fs.f_frsize;
    }

  private:
    test::TempDir dir_;
    bool ok_ = false;
};

// Unfinished downloads in a directory: what a download leaves while it writes or when it is killed.
std::vector<std::string> partial_files(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        // ".partial-" anywhere in the name counts, so the operator's "notes.partial-x" is listed
        // too, as the last test expects.
        if (entry.path().filename().string().find(".partial-") != std::string::npos) {
            names.push_back(entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A download host is not trusted: whatever it sends, a download stays within its size bound, the free
// space, and its total time, fails clearly, and leaves nothing half-written behind.
TEST_F(InstallTest, DownloadsStayWithinTheirSizeTheDiskAndTheirTime) {
    SmallDisk disk("8m");
    if (!disk.mounted()) {
        GTEST_SKIP() << "needs root to mount a tmpfs";
    }
    // The checks below look for downloads on the tmpfs, and the update script is copied there so
    // the root still holds it.
    g->ROOT_DIRECTORY = disk.root();
    std::filesystem::copy_file(update_script, disk.root() + "update_service.sh");
    auto& limits = agent.agentapi.download_limits;
    // Limits: 3 MiB (3,145,728 bytes) per package, 1 MiB kept free, and 3 s per download, all on
    // an 8 MiB disk.
    limits.max_bytes = 3 << 20;
    limits.free_space_reserve = 1 << 20;
    limits.total_time = std::chrono::seconds(3);
    const std::string filler = disk.root() + "filler";

    struct Case {
        const char* what;
        FixtureResponse answer;
        bool fill_disk_on_request;  // another writer takes the space once the download has begun
        std::string error;
    };
    // The first row announces 4,194,304 bytes, over 3 MiB. The second sends 16 MiB chunked with no
    // length. The third finds the disk filled after it starts. The last sends 64 KiB as 64 one-KiB
    // pieces 100 ms apart, about 6.4 s, over the 3 s limit.
    const Case cases[] = {
        {"announced beyond the maximum",
         {.body = std::string(4 << 20, 'p')},
         false,
         "the package is 4194304 bytes; a package may take 3 MiB here (at most 3 MiB, and 1 MiB must stay "
         "free"},
        {"endless body",
         {.body = std::string(16 << 20, 'p'), .chunked = true, .piece_size = 256 << 10},
         false,
         "the package is larger; a package may take 3 MiB here"},
        {"the disk fills meanwhile",
         {.body = std::string(2 << 20, 'p'), .chunked = true, .piece_size = 64 << 10},
         true,
         "No space left on device"},
        {"trickle",
         {.body = std::string(64 << 10, 'p'),
          .piece_size = 1024,
          .piece_delay = std::chrono::milliseconds(100)},
         false,
         "the download did not end within 3 s (the limit)"},
    };
    for (const auto& c : cases) {
        forget_records();
        HttpFixture server(
            [&](const RecordedRequest&) {
                if (c.fill_disk_on_request) {
                    // The filler leaves 512 KiB free, less than the 2 MiB body, although 2 MiB
                    // fits the limits when the download begins.
                    std::ofstream(filler) << std::string(disk.free_bytes() - (512 << 10), 'f');
                }
                return c.answer;
            },
            {.tls = true});
        platform::Json request = deb("p.deb", server.base_url() + "/p.deb");
        request["reboot"] = true;
        ASSERT_EQ(answer(request),
                  R"({"ok": true, "message": "Installing...", "type": "agent", "service": "install"})")
            << c.what;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(wait_for_job(), 1) << c.what;
        // 30 s is ten times the limit, so this catches only a job that ignores it.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << c.what;
        const std::string log = new_log();
        EXPECT_THAT(log, HasSubstr(std::string(kApi) + " - ERROR - Installation failed: ")) << c.what;
        EXPECT_THAT(log, HasSubstr(c.error)) << c.what;
        EXPECT_FALSE(exists(disk.root() + "p.deb")) << c.what;
        EXPECT_EQ(partial_files(disk.root()), std::vector<std::string>{}) << c.what;
        EXPECT_EQ(record("sudo"), "") << c.what;
        // The filler is removed so the next row starts with the disk free.
        std::filesystem::remove(filler);
    }
}

// A job killed while it downloads leaves its unfinished file; the next download removes it, but not the
// file of a download that is still being written, nor an operator's file that merely looks alike.
TEST_F(InstallTest, UnfinishedDownloadsOfKilledJobsAreRemovedByTheNext) {
    HttpFixture server(
        [](const RecordedRequest& r) {
            // 1 MiB sent as 4 KiB a second would take about 256 s, so the job is still downloading
            // when it is killed.
            if (r.target == "/stalls") {
                return FixtureResponse{.body = std::string(1 << 20, 'p'),
                                       .piece_size = 4096,
                                       .piece_delay = std::chrono::seconds(1)};
            }
            return FixtureResponse{.body = "package"};
        },
        {.tls = true});
    ASSERT_EQ(answer(deb("big.deb", server.base_url() + "/stalls")),
              R"({"ok": true, "message": "Installing...", "type": "agent", "service": "install"})");
    ASSERT_TRUE(wait_until([&] { return !partial_files(env.root()).empty(); }));
    const std::string killed = partial_files(env.root()).at(0);
    {
        std::lock_guard guard(agent.job_lock);
        // SIGKILL gives the job no chance to clean up, so its partial file remains.
        agent.background_process->kill(SIGKILL);
        agent.background_process->join();
        agent.background_process.reset();
    }
    EXPECT_TRUE(exists(env.root() + killed));
    // The exclusive flock on this file marks it as still being written, so the next download must
    // leave it.
    const std::string writing = env.write("other.deb.partial-AbC123", "still being written");
    const int fd = ::open(writing.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    // The name contains ".partial-", but the file must survive as well.
    env.write("notes.partial-x", "an operator's file");

    ASSERT_EQ(answer(deb("p.deb", server.base_url() + "/p.deb")),
              R"({"ok": true, "message": "Installing...", "type": "agent", "service": "install"})");
    EXPECT_EQ(wait_for_job(), 0);
    ::close(fd);
    EXPECT_EQ(read_file(env.root() + "p.deb"), "package");
    EXPECT_FALSE(exists(env.root() + killed));
    // Only the killed job's partial file is gone; the locked file and the operator's file remain.
    EXPECT_EQ(partial_files(env.root()),
              (std::vector<std::string>{"notes.partial-x", "other.deb.partial-AbC123"}));
}

}  // namespace
}  // namespace vok

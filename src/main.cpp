// tarnvale: a GNSS correction-data hub.
#include <sys/resource.h>

#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <thread>

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <boost/asio.hpp>
#include <fmt/format.h>

#include "access/access.hpp"
#include "hub/hub.hpp"
#include "logging/logging.hpp"
#include "main/services.hpp"
#include "settings/settings.hpp"

namespace net = boost::asio;
using namespace tarnvale;

namespace {

// Returns the exit status when the command line ends the process (help, version, error).
std::optional<int> parse_command_line(int argc, char** argv) {
    CLI::App app{"Tarnvale", "tarnvale"};
    app.set_version_flag("-V,--version", "tarnvale " TARNVALE_VERSION, "Print version");
    app.set_help_flag("-h,--help", "Print help");
    const auto* hash_password =
        app.add_subcommand("hash-password", "Read a password line from standard input and print its Argon2id hash");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version arrive as "errors" with status 0; CLI11 prints them to standard output.
        if (e.get_exit_code() == 0) return app.exit(e);
        fmt::print(stderr, "error: {}\n\nUsage: tarnvale [OPTIONS]\n\nFor more information, try '--help'.\n",
                   e.what());
        return 2;
    }
    if (*hash_password) return access::hash_password_command(STDIN_FILENO, stdout, stderr);
    return std::nullopt;
}

// Every rover is a descriptor: the soft limit (often 1024) is raised to the hard one, which
// only an administrator can raise (LimitNOFILE= for the service).
void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
    if (auto status = parse_command_line(argc, argv)) return *status;

    logging::install();
    raise_descriptor_limit();
    settings::Env env;
    try {
        std::vector<std::string> warnings;
        env = settings::load_env(warnings);
        std::puts(settings::to_string(env).c_str());
        if (!env.relay_upstream.empty()) std::puts(settings::relay_line(env).c_str());
        if (!env.forward_types.empty() || !env.derived_mountpoints.empty())
            std::puts(settings::streams_line(env).c_str());
        std::fflush(stdout);
        for (const auto& warning : warnings) fmt::print(stderr, "{}\n", warning);
        if (env.auth_password.empty())
            logging::get("tarnvale::caster")
                ->warn("TVL_AUTH_PASSWORD is empty: the caster is open to anyone who sends the user name");
    } catch (const std::exception& e) {
        fmt::print(stderr, "Error: {}\n", e.what());
        return 1;
    }

    std::unique_ptr<hub::Hub> hub;
    try {
        hub = std::make_unique<hub::Hub>(std::move(env), std::thread::hardware_concurrency());
    } catch (const std::invalid_argument& e) {
        // A list setting that cannot be parsed: the message names the bad item.
        fmt::print(stderr, "Error: {}\n", e.what());
        std::_Exit(1);
    } catch (const std::exception& e) {
        fmt::print(stderr, "Failed building the Runtime: {}\n", e.what());
        logging::flush();
        std::_Exit(1);
    }

    auto done = net::co_spawn(hub->threads().executor(), services::run_services(*hub), net::use_future);
    int status = 0;
    try {
        done.get();
    } catch (const std::exception& e) {
        fmt::print(stderr, "Error: {}\n", e.what());
        status = 1;
    }
    // Detached tasks end with the process, not by an orderly shutdown; log lines are written first.
    logging::flush();
    std::_Exit(status);
}

#include "support/tools.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace tarnvale::test {

namespace {

// A path of the temporary folder no other call of this process uses.
std::filesystem::path fresh_temp_path(const std::string& stem) {
    static std::atomic<int> calls{0};
    return std::filesystem::temp_directory_path() /
           (stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(calls++));
}

// Everything `command` writes to its standard output, and how it ended.
CommandResult output_of(const std::string& command) {
    CommandResult result{-1, {}};
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.output.append(buffer, n);
        result.status = ::pclose(pipe);
    }
    return result;
}

}  // namespace

CommandResult run_command(const std::string& command, const std::string& input) {
    const auto path = fresh_temp_path("tarnvale-input");
    std::ofstream(path, std::ios::binary) << input;
    auto result = output_of(command + " < '" + path.string() + "' 2>&1");
    std::filesystem::remove(path);
    return result;
}

std::string chromium(const std::string& arguments, const std::string& url) {
    const auto profile = fresh_temp_path("tarnvale-chromium");
    // Nothing but the page: no update checks, sync or other background traffic.
    const auto command = "timeout 90 /usr/bin/chromium --headless --no-sandbox --disable-gpu --disable-quic "
                         "--no-first-run --disable-background-networking --disable-component-update --disable-sync "
                         "--user-data-dir='" + profile.string() + "' --virtual-time-budget=5000 " + arguments + " '" +
                         url + "' 2>/dev/null";
    auto result = output_of(command);
    std::filesystem::remove_all(profile);
    return result.output;
}

std::filesystem::path artefact_path(const std::string& name) {
    return std::filesystem::canonical("/proc/self/exe").parent_path() / name;
}

}  // namespace tarnvale::test

// Programs of the field that tests run as their users do: anything through the shell, and
// headless Chromium loading a page. Each is bounded in time.
#pragma once

#include <filesystem>
#include <string>

namespace tarnvale::test {

struct CommandResult {
    int status;          // as pclose gives it; 0 when the command succeeded
    std::string output;  // standard output and error
};

// Runs `command` through the shell with `input` on its standard input.
CommandResult run_command(const std::string& command, const std::string& input = {});

// What headless Chromium printed for `url` given `arguments` (such as --dump-dom or
// --screenshot=FILE), with a profile of its own that is removed afterwards. It lets the
// page run for 5 s of virtual time and is killed after 90 s.
std::string chromium(const std::string& arguments, const std::string& url);

// Where a test keeps a file for people to look at: beside the test binary, in the build folder.
std::filesystem::path artefact_path(const std::string& name);

}  // namespace tarnvale::test

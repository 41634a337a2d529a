// Other programs that tests run to their end (mosquitto_passwd, openssl), and a temporary
// directory for their files.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tarnvale::test {

// The path of `name` on PATH or in the sbin directories; throws when there is none.
std::string find_program(const std::string& name);

// Runs a program (args[0] a path) to its end with its output into `log`; returns its exit status.
int run_program(const std::vector<std::string>& args, const std::filesystem::path& log);

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace tarnvale::test

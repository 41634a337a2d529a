// Reading a small file of settings whole, with a bound, so a wrong file name cannot fill memory.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace tarnvale::access::detail {

// The file's text, or the reason it cannot be read; beyond `max` bytes it stops reading, so
// the text's size shows the caller that the file is too long.
inline std::string read_bounded(const std::filesystem::path& file, std::size_t max, std::string& error) {
    std::string text;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return text;
    }
    char buffer[64 * 1024];
    for (;;) {
        const auto n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = std::strerror(errno);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > max) break;
    }
    ::close(fd);
    return text;
}

}  // namespace tarnvale::access::detail

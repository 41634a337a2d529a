// Random bytes from the kernel, for salts and keys.
#pragma once

#include <sys/random.h>

#include <cerrno>
#include <span>
#include <system_error>

namespace tarnvale::access::detail {

// Fills the whole span or throws. getrandom may return fewer bytes than asked or be interrupted by
// a signal, so the loop goes on from what is filled; an empty span makes no call.
inline void fill_random(std::span<unsigned char> bytes) {
    for (std::size_t filled = 0; filled < bytes.size();) {
        const auto n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        filled += static_cast<std::size_t>(n);
    }
}

}  // namespace tarnvale::access::detail

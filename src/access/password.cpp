/*
 * Reads, checks and makes Argon2id password hashes in their encoded text form, and runs the
 * command that turns a typed password into one. A hash's text goes through parse_hash, which
 * bounds its cost, then hash_problem, which adds the checks of salt and output. Both hash_cost and
 * verify_password ask hash_problem first, so no Argon2 work starts on a hash it refuses. The
 * command reads one line with the echo off, hashes it and wipes its buffer before it prints the
 * result.
 */
#include <termios.h>
#include <string.h>
#include <unistd.h>

#include <variant>

#include <argon2.h>
#include <fmt/format.h>

#include "access/access.hpp"
#include "access/random.hpp"
#include "runtime/base64.hpp"
#include "runtime/text.hpp"

namespace tarnvale::access {

namespace {

constexpr std::string_view argon2id_v19 = "$argon2id$v=19$";
constexpr std::size_t salt_size = 16;
constexpr std::size_t output_size = 32;
constexpr std::size_t max_password = 4096;

// What one check may cost: a hash asking for more would let a file hold up the check pool.
constexpr std::uint32_t max_memory_kib = 256 * 1024;
constexpr std::uint32_t max_iterations = 32;
constexpr std::uint32_t max_lanes = 16;

// A decimal field "name=value" of the parameter list.
std::optional<std::uint32_t> parameter(std::string_view field, std::string_view name) {
    // At most ten digits, so the sum below stays under 10^10 and cannot overflow 64 bits; "m="
    // alone is refused here, and "m=4294967296" by the range check after the loop.
    if (!field.starts_with(name) || field.size() == name.size() || field.size() > name.size() + 10)
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : field.substr(name.size())) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// Bytes of unpadded Base64 as Argon2 writes it (canonical: unused bits zero), or nothing.
std::optional<std::size_t> unpadded_base64_size(std::string_view text) {
    // No whole number of bytes encodes to 4n+1 characters. A 16-byte salt takes 22, so two "=" are
    // added to make 24; a 32-byte output takes 43 and gets one.
    if (text.size() % 4 == 1 || text.find('=') != std::string_view::npos) return std::nullopt;
    std::string padded(text);
    padded.append((4 - text.size() % 4) % 4, '=');
    const auto decoded = runtime::base64_decode(padded);
    if (!decoded) return std::nullopt;
    return decoded->size();
}

// Keeps the terminal from showing what is typed while it lives.
class EchoOff {
public:
    explicit EchoOff(int fd) : fd_(fd) {
        // When the input is a pipe or a file, active_ stays false and the destructor leaves the
        // descriptor alone.
        if (!isatty(fd) || tcgetattr(fd, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH also drops input typed but not yet read, so nothing entered while the echo was
        // on becomes part of the password.
        active_ = tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
    }
    ~EchoOff() {
        if (active_) tcsetattr(fd_, TCSAFLUSH, &saved_);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
    bool active() const { return active_; }

private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

enum class LineError { none, empty_input, too_long, unreadable };

// Reads up to the first line end; one byte a call, so nothing behind the line is consumed.
LineError read_line(int fd, std::string& line) {
    for (;;) {
        char c;
        const auto n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return LineError::unreadable;
        // Input that ends without a line end still counts as a line if it had any bytes. A lone
        // newline gives none with an empty line, which the caller has to refuse itself.
        if (n == 0) return line.empty() ? LineError::empty_input : LineError::none;
        if (c == '\n') break;
        if (line.size() == max_password + 1) return LineError::too_long;  // room for a CR
        line += c;
    }
    if (line.ends_with('\r')) line.pop_back();
    return line.size() > max_password ? LineError::too_long : LineError::none;
}

}  // namespace

namespace {

struct Parsed {
    // In the order iterations, memory, lanes, while the text has memory first; parse_hash swaps
    // them when it fills this.
    HashCost cost;
    // Views, not copies: the text they point into must outlive the Parsed.
    std::string_view salt, hash;
};

std::variant<Parsed, std::string> parse_hash(std::string_view encoded) {
    if (!encoded.starts_with(argon2id_v19)) return "not an Argon2id hash of version 19";
    const auto fields = runtime::split(encoded.substr(argon2id_v19.size()), '$');
    if (fields.size() != 3) return "not an Argon2id hash of version 19";
    const auto parameters = runtime::split(fields[0], ',');
    constexpr std::string_view parameters_form = "its parameters are not m=…,t=…,p=…";
    if (parameters.size() != 3) return std::string(parameters_form);
    const auto memory = parameter(parameters[0], "m="), iterations = parameter(parameters[1], "t="),
               lanes = parameter(parameters[2], "p=");
    if (!memory || !iterations || !lanes) return std::string(parameters_form);
    // The lanes are bounded first, so 8 * lanes is at most 128 and cannot wrap. Argon2 needs 8 KiB
    // for each lane: p=4 asks for m=32 or more.
    if (*lanes < 1 || *lanes > max_lanes || *iterations < 1 || *iterations > max_iterations ||
        *memory < 8 * *lanes || *memory > max_memory_kib)
        return fmt::format("its cost is outside m=8p…{},t=1…{},p=1…{}", max_memory_kib, max_iterations, max_lanes);
    return Parsed{{*iterations, *memory, *lanes}, fields[1], fields[2]};
}

}  // namespace

// Returns nothing for a usable hash, otherwise a phrase that says what is wrong with it.
std::optional<std::string> hash_problem(std::string_view encoded) {
    auto parsed = parse_hash(encoded);
    if (auto* problem = std::get_if<std::string>(&parsed)) return std::move(*problem);
    const auto& [cost, salt_text, hash_text] = std::get<Parsed>(parsed);
    const auto salt = unpadded_base64_size(salt_text);
    if (!salt || *salt < ARGON2_MIN_SALT_LENGTH) return "its salt is not Base64 of at least 8 bytes";
    const auto output = unpadded_base64_size(hash_text);
    if (!output || *output < ARGON2_MIN_OUTLEN) return "its hash is not Base64 of at least 4 bytes";
    return std::nullopt;
}

std::optional<HashCost> hash_cost(std::string_view encoded) {
    if (hash_problem(encoded)) return std::nullopt;
    // The get cannot throw: hash_problem found nothing, so the same text parses to a Parsed again.
    return std::get<Parsed>(parse_hash(encoded)).cost;
}

std::string hash_password(std::string_view password, const HashCost& cost) {
    std::array<unsigned char, salt_size> salt;
    detail::fill_random(salt);
    // The length from argon2_encodedlen includes the terminating NUL, which the resize below cuts
    // off again.
    std::string encoded(argon2_encodedlen(cost.iterations, cost.memory_kib, cost.lanes, salt.size(), output_size,
                                          Argon2_id),
                        '\0');
    const int status = argon2id_hash_encoded(cost.iterations, cost.memory_kib, cost.lanes, password.data(),
                                             password.size(), salt.data(), salt.size(), output_size,
                                             encoded.data(), encoded.size());
    if (status != ARGON2_OK) throw std::runtime_error(fmt::format("Argon2id: {}", argon2_error_message(status)));
    encoded.resize(encoded.find('\0'));
    return encoded;
}

bool verify_password(std::string_view password, const std::string& encoded) {
    // The cost limits must hold before argon2id_verify runs, since it takes memory and time from
    // the text itself. A failure inside Argon2, such as no memory, also gives false.
    if (hash_problem(encoded)) return false;
    return argon2id_verify(encoded.c_str(), password.data(), password.size()) == ARGON2_OK;
}

// Returns the exit status: 0 once the hash is written, 1 after an error message.
int hash_password_command(int input, std::FILE* output, std::FILE* error, const HashCost& cost) {
    std::string password;
    password.reserve(max_password + 2);  // never reallocated, so the one buffer to wipe holds it
    LineError problem;
    {
        const EchoOff echo_off(input);
        problem = read_line(input, password);
        // The line end typed at the terminal was not shown either.
        if (echo_off.active()) fmt::print(error, "\n");
    }
    const auto fail = [&](std::string_view why) {
        // Wipes before printing, so each way out through here leaves the buffer cleared first.
        explicit_bzero(password.data(), password.size());
        fmt::print(error, "Error: {}\n", why);
        return 1;
    };
    switch (problem) {
        case LineError::empty_input: return fail("no password line on standard input");
        case LineError::too_long: return fail(fmt::format("the password is longer than {} bytes", max_password));
        case LineError::unreadable: return fail("standard input cannot be read");
        case LineError::none: break;
    }
    if (password.empty()) return fail("the password is empty");
    std::string encoded;
    // Both a failure of the random source and one of Argon2 arrive as exceptions; catching them
    // here lets fail wipe the password.
    try {
        encoded = hash_password(password, cost);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    explicit_bzero(password.data(), password.size());
    fmt::print(output, "{}\n", encoded);
    // Output is buffered, so a full disk may show only at the flush; the status must not claim a
    // hash that was not written.
    return std::fflush(output) == 0 ? 0 : 1;
}

}  // namespace tarnvale::access

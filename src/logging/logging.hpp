// Log lines: one named logger per target, a per-target level filter and our own line format.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

namespace tarnvale::logging {

// A parsed filter: a default level and target prefixes, the longest matching prefix decides.
class Filter {
public:
    // Parses a comma-separated directive list; `errors` receives one line per skipped directive.
    static Filter parse(std::string_view directives, std::vector<std::string>& errors);

    spdlog::level::level_enum level_for(std::string_view target) const;

private:
    struct Directive {
        std::string target;  // empty: every target
        spdlog::level::level_enum level;
    };
    std::vector<Directive> directives_;
};

// Installs the filter (from TVL_LOG) and the line format (colour unless NO_COLOR is non-empty).
// Skipped directives are reported on standard error.
void install();

// The same with explicit inputs and sink, for tests.
void install(std::string_view filter, bool color, std::shared_ptr<spdlog::sinks::sink> sink);

// The logger of a target such as "tarnvale::caster", created on first use with the filter's level.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Counts events of one kind (a cause of lost data, say) and tells when a line about them is
// due: at most one a period, carrying how many happened since the last line. Not thread safe:
// keep one where its events are already serialised.
class Throttled {
public:
    using Clock = std::chrono::steady_clock;
    explicit Throttled(Clock::duration period = std::chrono::minutes(1)) : period_(period) {}

    // Counts `n` events; returns the count to report when a line is due, else nothing.
    std::optional<std::uint64_t> count(std::uint64_t n = 1, Clock::time_point now = Clock::now());
    // Every event counted so far.
    std::uint64_t total() const noexcept { return total_; }

private:
    Clock::duration period_;
    std::optional<Clock::time_point> last_line_;
    std::uint64_t unreported_ = 0;
    std::uint64_t total_ = 0;
};

}  // namespace tarnvale::logging

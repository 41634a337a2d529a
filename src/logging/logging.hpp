// Log lines: one named logger per target, a per-target level filter and our own line format.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/sink.h>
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

// Log lines reach their output through a thread of their own, so a slow or stalled reader never
// holds up the threads that log. Lines wait in a queue of at most `queue_bytes`; when it is
// full, new lines are dropped and counted, and once it has drained one WARN line says how many.
// Thread safety: every member may be called from any thread.
class AsyncSink final : public spdlog::sinks::sink {
public:
    static constexpr std::size_t default_queue_bytes = 4 << 20;

    // Writes to `fd`, which stays open for the sink's life.
    explicit AsyncSink(int fd, std::size_t queue_bytes = default_queue_bytes);
    // Writes what waits unless the output has stalled, then stops.
    ~AsyncSink() override;
    AsyncSink(const AsyncSink&) = delete;
    AsyncSink& operator=(const AsyncSink&) = delete;

    void log(const spdlog::details::log_msg& msg) override;
    // Waits up to a second for every queued line to be written.
    void flush() override;
    void set_pattern(const std::string& pattern) override;
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

    // Waits up to `timeout` until every line, and the report of drops, is written.
    bool drain(std::chrono::milliseconds timeout);
    // Lines dropped for a full queue so far.
    std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

private:
    void write_lines();
    bool write_line(std::string_view line);

    const int fd_;
    const std::size_t queue_bytes_;
    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::unique_ptr<spdlog::formatter> formatter_ = std::make_unique<spdlog::pattern_formatter>();
    std::deque<std::string> queue_;
    std::size_t queued_bytes_ = 0;
    std::uint64_t unreported_drops_ = 0;
    bool writing_ = false;
    bool stopping_ = false;
    std::atomic<std::uint64_t> dropped_{0};
    std::thread writer_;
};

// Installs the filter (from TVL_LOG), the line format (colour unless NO_COLOR is non-empty) and
// an AsyncSink on standard output. Skipped directives are reported on standard error.
void install();

// Writes what the installed sink holds, waiting a second at most: before the process ends.
void flush();

// The same with explicit inputs and sink, for tests.
void install(std::string_view filter, bool color, std::shared_ptr<spdlog::sinks::sink> sink);

// The logger of a target such as "tarnvale::caster", created on first use with the filter's level.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Outside text (peer bytes, settings) made safe for one log line: a backslash before backslash
// and double quote, \n \r \t \0 for those characters, \u{hex} for other control characters,
// \xhh for each byte that is not UTF-8, and everything else as it is.
std::string escaped(std::string_view text);
// The same in double quotes.
std::string quoted(std::string_view text);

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

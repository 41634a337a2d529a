/*
 * Decides which log lines are written and how they look. Installing parses a filter text into
 * directives, gives the sink its line formatter and keeps both in one mutex-guarded state;
 * fetching a logger then builds it from that state and registers it with spdlog under its target
 * name. A logger's sink and level are fixed when it is created, so one held from before an install
 * keeps the old ones. The remaining helpers make foreign text fit for a single line and thin out
 * repeated messages.
 */
#include "logging/logging.hpp"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "runtime/text.hpp"

namespace tarnvale::logging {

namespace {

// Ignores case: OR-ing 0x20 turns 'I' (0x49) into 'i' (0x69), so the names in the table must stay
// lower case. The size check comes first because std::equal would otherwise read past a shorter
// `name`.
std::optional<spdlog::level::level_enum> level_named(std::string_view name) {
    static constexpr std::pair<std::string_view, spdlog::level::level_enum> names[] = {
        {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug}, {"info", spdlog::level::info},
        {"warn", spdlog::level::warn},   {"error", spdlog::level::err},   {"off", spdlog::level::off},
    };
    for (const auto& [n, level] : names)
        if (n.size() == name.size() &&
            std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) { return a == (b | 0x20); }))
            return level;
    return std::nullopt;
}

// "2024-05-01 12:34:56.789  INFO tarnvale::http: message"
class LineFormatter final : public spdlog::formatter {
public:
    explicit LineFormatter(bool color) : color_(color) {}

    // Changes the cached time without a lock of its own, so the sink must serialise calls, as
    // AsyncSink does by formatting under its mutex. append_time has to run first: it fills stamp_.
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        static constexpr std::string_view dim = "\x1b[2m", reset = "\x1b[0m";
        append_time(msg.time, dest);
        const auto [text, colour] = level_text(msg.level);
        const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
        auto out = std::back_inserter(dest);
        if (color_)
            fmt::format_to(out, "{0}{2}{1} {3}{4}{1} {0}{5}{1}{0}:{1} ", dim, reset, stamp_, colour, text, target);
        else
            fmt::format_to(out, "{} {} {}: ", stamp_, text, target);
        dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
        dest.push_back('\n');
    }

    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(color_); }

private:
    // Names are padded to five characters so that targets line up; critical falls to the default
    // and shows as ERROR.
    static std::pair<std::string_view, std::string_view> level_text(spdlog::level::level_enum level) {
        switch (level) {
            case spdlog::level::trace: return {"TRACE", "\x1b[35m"};
            case spdlog::level::debug: return {"DEBUG", "\x1b[34m"};
            case spdlog::level::info: return {" INFO", "\x1b[32m"};
            case spdlog::level::warn: return {" WARN", "\x1b[33m"};
            default: return {"ERROR", "\x1b[31m"};
        }
    }

    // Local time with milliseconds; the calendar part is recomputed once per second.
    void append_time(spdlog::log_clock::time_point time, spdlog::memory_buf_t&) {
        using namespace std::chrono;
        // Splits 12:34:56.789 into whole seconds and 789; the zero padding below keeps 7 ms as
        // ".007".
        const auto secs = time_point_cast<seconds>(time);
        const auto millis = duration_cast<milliseconds>(time - secs).count();
        const std::time_t t = system_clock::to_time_t(secs);
        if (t != cached_second_) {
            std::tm tm{};
            localtime_r(&t, &tm);
            char buf[32];
            std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
            calendar_ = buf;
            cached_second_ = t;
        }
        stamp_ = fmt::format("{}.{:03}", calendar_, millis);
    }

    bool color_;
    std::time_t cached_second_ = -1;
    std::string calendar_;
    std::string stamp_;
};

struct State {
    std::mutex mutex;
    Filter filter;
    std::shared_ptr<spdlog::sinks::sink> sink;
};

// Built on first use, so a logger may be fetched even while other statics are being initialised.
State& state() {
    static State s;
    return s;
}

}  // namespace

// "info,tarnvale::http=debug" gives {"", info} and {"tarnvale::http", debug}; the empty target is
// a prefix of every name and so sets the default. A bad item adds a message to `errors` and is
// skipped, while the others still apply.
Filter Filter::parse(std::string_view directives, std::vector<std::string>& errors) {
    Filter filter;
    std::size_t pos = 0;
    // Without a further comma, `comma` is the size and `pos` ends one past it, which stops the
    // loop. A trailing comma leaves `pos` equal to the size: one more pass, with an empty item.
    while (pos <= directives.size()) {
        const auto comma = std::min(directives.find(',', pos), directives.size());
        const auto item = runtime::trim_blanks(directives.substr(pos, comma - pos));
        pos = comma + 1;
        if (item.empty()) continue;
        const auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            if (auto level = level_named(item))
                filter.directives_.push_back({"", *level});
            else  // a bare target admits everything of that target
                filter.directives_.push_back({std::string(item), spdlog::level::trace});
            continue;
        }
        const auto target = runtime::trim_blanks(item.substr(0, eq));
        const auto level_text = runtime::trim_blanks(item.substr(eq + 1));
        if (target.empty()) {
            errors.push_back(fmt::format("ignoring `{}`: missing target before '='", item));
        } else if (level_text.find('=') != std::string_view::npos) {
            errors.push_back(fmt::format("ignoring `{}`: more than one '='", item));
        } else if (auto level = level_named(level_text)) {
            filter.directives_.push_back({std::string(target), *level});
        } else {
            errors.push_back(fmt::format("ignoring `{}`: invalid level filter `{}`", item, level_text));
        }
    }
    return filter;
}

// The longest matching prefix wins, and `>=` lets the later of two equal targets win. With
// "info,tarnvale=warn", tarnvale::mqtt gets warn and other names info. Prefixes are plain text, so
// "tarnvale::http" also covers "tarnvale::https". With no match only errors pass.
spdlog::level::level_enum Filter::level_for(std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives_)
        if (target.starts_with(d.target) && (!best || d.target.size() >= best->target.size())) best = &d;
    return best ? best->level : spdlog::level::err;
}

void install(std::string_view filter, bool color, std::shared_ptr<spdlog::sinks::sink> sink) {
    std::vector<std::string> errors;
    auto parsed = Filter::parse(filter, errors);
    for (const auto& e : errors) fmt::print(stderr, "{}\n", e);
    sink->set_formatter(std::make_unique<LineFormatter>(color));
    auto& s = state();
    // Held through drop_all, so that get() cannot register a logger on the old sink in between.
    std::lock_guard lock(s.mutex);
    s.filter = std::move(parsed);
    s.sink = std::move(sink);
    spdlog::drop_all();
}

void install() {
    const char* filter = std::getenv("TVL_LOG");
    // An empty NO_COLOR counts as unset.
    const char* no_color = std::getenv("NO_COLOR");
    install(filter ? filter : "", !(no_color && *no_color), std::make_shared<AsyncSink>(STDOUT_FILENO));
}

void flush() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (s.sink) s.sink->flush();
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
    auto& s = state();
    // Makes lookup and registration one step: spdlog throws when a name is registered twice.
    std::lock_guard lock(s.mutex);
    const std::string name(target);
    if (auto existing = spdlog::get(name)) return existing;
    // Before any install, lines go to stdout uncoloured; a later install replaces this sink.
    if (!s.sink) {
        s.sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        s.sink->set_formatter(std::make_unique<LineFormatter>(false));
    }
    auto logger = std::make_shared<spdlog::logger>(name, s.sink);
    logger->set_level(s.filter.level_for(target));
    spdlog::register_logger(logger);
    return logger;
}

std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto step = runtime::decode_utf8(text);
        const auto written = text.substr(0, step.length);
        text.remove_prefix(step.length);
        if (!step.valid) {
            for (const char byte : written) fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<std::uint8_t>(byte));
            continue;
        }
        switch (step.code_point) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (step.code_point < 0x20 || (step.code_point >= 0x7F && step.code_point < 0xA0))
                    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(step.code_point));
                else
                    out += written;
        }
    }
    return out;
}

std::string quoted(std::string_view text) { return '"' + escaped(text) + '"'; }

// Returns how many events the line due now should report, or nothing while the period runs. With a
// 10 s period, 1 event at 0 s returns 1, 2 at 3 s return nothing, and 1 at 10 s returns 3.
// Held-back events wait for the next call; no timer reports them.
std::optional<std::uint64_t> Throttled::count(std::uint64_t n, Clock::time_point now) {
    total_ += n;
    unreported_ += n;
    if (last_line_ && now - *last_line_ < period_) return std::nullopt;
    last_line_ = now;
    return std::exchange(unreported_, 0);
}

}  // namespace tarnvale::logging

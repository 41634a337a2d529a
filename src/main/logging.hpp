// Log lines: one named logger per target, a per-target level filter and our own line format.
#pragma once

#include <memory>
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

// The logger of a target such as "tarnvale::tcp", created on first use with the filter's level.
std::shared_ptr<spdlog::logger> get(std::string_view target);

}  // namespace tarnvale::logging

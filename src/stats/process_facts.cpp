#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "stats/stats.hpp"

namespace tarnvale::stats {

namespace {

std::string read_text(const char* path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Fields 3 onwards of /proc/self/stat (state, ppid, ...), after the command name, which may
// itself hold spaces and parentheses.
std::vector<std::string> stat_fields() {
    const auto stat = read_text("/proc/self/stat");
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos) return {};
    std::istringstream rest(stat.substr(name_end + 1));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

std::optional<double> number(const std::string& text) {
    try {
        return std::stod(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The boot time, seconds since the Unix epoch ("btime" of /proc/stat).
std::optional<double> boot_time() {
    std::istringstream stat(read_text("/proc/stat"));
    for (std::string key, value; stat >> key >> value;) {
        if (key == "btime") return number(value);
        stat.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return std::nullopt;
}

}  // namespace

ProcessFacts read_process_facts() {
    ProcessFacts facts;
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const auto fields = stat_fields();
    // utime and stime are fields 14 and 15, starttime field 22: here at 11, 12 and 19.
    if (fields.size() > 19 && ticks > 0) {
        const auto user = number(fields[11]), system = number(fields[12]), start = number(fields[19]);
        if (user && system) facts.cpu_seconds = (*user + *system) / ticks;
        if (const auto boot = boot_time(); boot && start) facts.start_time_seconds = *boot + *start / ticks;
    }
    // statm: total program size, then resident pages.
    std::istringstream statm(read_text("/proc/self/statm"));
    if (double size = 0, resident = 0; statm >> size >> resident)
        facts.resident_memory_bytes = resident * static_cast<double>(sysconf(_SC_PAGESIZE));
    std::error_code error;
    double open = 0;
    for (std::filesystem::directory_iterator fd("/proc/self/fd", error), end; !error && fd != end; fd.increment(error))
        ++open;
    if (!error) facts.open_fds = open;
    if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        facts.max_fds = static_cast<double>(limit.rlim_cur);
    return facts;
}

}  // namespace tarnvale::stats

#include "usage/usage.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

#include "logging/logging.hpp"

namespace tarnvale::usage {

std::string json_line(const Record& r) {
    const nlohmann::ordered_json line = {
        {"start", r.start_ms},
        {"end", r.end_ms},
        {"role", r.role},
        {"mountpoint", r.mountpoint},
        {"account", r.account},
        {"peer", r.peer},
        {"tls", r.tls},
        {"agent", std::string_view(r.agent).substr(0, max_agent)},
        {"ntrip_version", r.ntrip_version},
        {"bytes_in", r.bytes_in},
        {"bytes_out", r.bytes_out},
        {"ended", r.ended},
        {"bases", r.bases},
    };
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + '\n';
}

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

UsageLog::UsageLog(std::filesystem::path file, std::size_t capacity)
    : file_(std::move(file)), capacity_(std::max<std::size_t>(1, capacity)) {
    if (!open_file()) throw std::system_error(errno, std::generic_category(), "cannot be opened");
    writer_ = std::thread([this] { run(); });
}

UsageLog::~UsageLog() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    writer_.join();
    if (fd_ >= 0) ::close(fd_);
}

void UsageLog::write(Record record) {
    {
        std::lock_guard lock(mutex_);
        if (queue_.size() >= capacity_) {
            ++dropped_;
            ++dropped_unreported_;
            return;
        }
        queue_.push_back(std::move(record));
    }
    wake_.notify_one();
}

void UsageLog::reopen() {
    {
        std::lock_guard lock(mutex_);
        reopen_ = true;
    }
    wake_.notify_one();
}

std::uint64_t UsageLog::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

bool UsageLog::open_file() {
    const int fd = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) return false;
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    return true;
}

void UsageLog::run() {
    const auto log = logging::get("tarnvale::usage");
    std::deque<Record> taken;
    std::string text;
    bool failing = false;  // a failure is logged once, not at every record
    for (;;) {
        bool reopen = false, stopping = false;
        std::uint64_t unreported = 0;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return !queue_.empty() || reopen_ || stopping_; });
            taken.swap(queue_);
            reopen = std::exchange(reopen_, false);
            stopping = stopping_;
            unreported = std::exchange(dropped_unreported_, 0);
        }
        // On failure the file in use stays.
        if (reopen && !open_file()) log->error("Cannot reopen the usage log: {}", std::strerror(errno));
        text.clear();
        for (const auto& record : taken) text += json_line(record);
        taken.clear();
        for (std::size_t at = 0; at < text.size();) {
            const auto n = ::write(fd_, text.data() + at, text.size() - at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (!std::exchange(failing, true)) log->error("Cannot write the usage log: {}", std::strerror(errno));
                break;
            }
            at += static_cast<std::size_t>(n);
            failing = false;
        }
        // Reported once the queue it was dropped from has drained.
        if (unreported != 0)
            log->warn("Usage log: {} records dropped while its queue was full", unreported);
        if (stopping) {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) return;
        }
    }
}

}  // namespace tarnvale::usage

#include "usage/usage.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "logging/logging.hpp"
#include "runtime/text.hpp"

namespace tarnvale::usage {

namespace {

// `text` as a JSON string: quotes, backslashes and control characters escaped, every invalid
// UTF-8 sequence as U+FFFD, so that every line parses.
void append_string(std::string& out, std::string_view text) {
    out += '"';
    while (!text.empty()) {
        // Printable ASCII, most of every line, goes in one piece.
        const auto plain = std::ranges::find_if(text, [](char c) {
                               const auto u = static_cast<unsigned char>(c);
                               return u < 0x20 || u >= 0x7f || c == '"' || c == '\\';
                           }) - text.begin();
        out.append(text.substr(0, static_cast<std::size_t>(plain)));
        text.remove_prefix(static_cast<std::size_t>(plain));
        if (text.empty()) break;
        const auto step = runtime::decode_utf8(text);
        const auto c = text.front();
        if (!step.valid) {
            out += "\xef\xbf\xbd";  // U+FFFD
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(c));
        } else {
            out.append(text.substr(0, step.length));
        }
        text.remove_prefix(step.length);
    }
    out += '"';
}

}  // namespace

// Written by hand rather than through a JSON document: a storm of connects writes thousands a
// second, and building a document for each cost several times the line itself.
std::string json_line(const Record& r) {
    std::string line;
    line.reserve(256 + r.agent.size());
    fmt::format_to(std::back_inserter(line), R"({{"start":{},"end":{},"role":)", r.start_ms, r.end_ms);
    append_string(line, r.role);
    line += ",\"mountpoint\":";
    append_string(line, r.mountpoint);
    line += ",\"account\":";
    append_string(line, r.account);
    line += ",\"peer\":";
    append_string(line, r.peer);
    line += r.tls ? ",\"tls\":true,\"agent\":" : ",\"tls\":false,\"agent\":";
    append_string(line, std::string_view(r.agent).substr(0, max_agent));
    line += ",\"ntrip_version\":";
    append_string(line, r.ntrip_version);
    fmt::format_to(std::back_inserter(line), R"(,"bytes_in":{},"bytes_out":{},"ended":)", r.bytes_in, r.bytes_out);
    append_string(line, r.ended);
    line += ",\"bases\":[";
    for (std::size_t i = 0; i < r.bases.size(); ++i) {
        if (i != 0) line += ',';
        append_string(line, r.bases[i]);
    }
    line += "]}\n";
    return line;
}

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

UsageLog::UsageLog(std::filesystem::path file, std::size_t capacity, std::chrono::milliseconds gather)
    : file_(std::move(file)), capacity_(std::max<std::size_t>(1, capacity)), gather_(gather) {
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
    bool wake;
    {
        std::lock_guard lock(mutex_);
        if (queue_.size() >= capacity_) {
            ++dropped_;
            ++dropped_unreported_;
            return;
        }
        const bool was_half_full = half_full();
        queue_.push_back(std::move(record));
        wake = std::exchange(writer_idle_, false) || (!was_half_full && half_full());
    }
    if (wake) wake_.notify_one();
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
            writer_idle_ = true;
            wake_.wait(lock, [&] { return !queue_.empty() || reopen_ || stopping_; });
            writer_idle_ = false;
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
        std::unique_lock lock(mutex_);
        if (stopping && queue_.empty()) return;
        // Records come in bursts (a storm of connects): gathered for a moment, a burst costs one
        // wake and one write rather than one of each per record.
        wake_.wait_for(lock, gather_, [&] { return reopen_ || stopping_ || half_full(); });
    }
}

}  // namespace tarnvale::usage

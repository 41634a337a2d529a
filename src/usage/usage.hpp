// The usage record: one JSON line per caster request that took a role or was refused, for
// billing and for explaining why a client could not connect. Written by a thread of its own
// through a bounded queue, so that a slow disk never holds up a stream.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnvale::usage {

struct Record {
    std::int64_t start_ms = 0;  // since the Unix epoch
    std::int64_t end_ms = 0;
    std::string role;  // "source", "subscriber", "sourcetable" or "refused"
    std::string mountpoint;
    std::string account;  // the name given, also when refused; never a password
    std::string peer;
    bool tls = false;
    std::string agent;          // User-Agent or Source-Agent as sent
    std::string ntrip_version;  // "1.0" or "2.0"
    std::uint64_t bytes_in = 0;
    std::uint64_t bytes_out = 0;
    std::string ended;               // why: "client closed", "write timeout", a refusal's reason, ...
    std::vector<std::string> bases;  // the bases a nearest mountpoint served, in order
};

// The record as one line of JSON with its line end. The agent is cut to `max_agent` bytes;
// bytes that are not UTF-8 become U+FFFD, so every line is valid JSON.
inline constexpr std::size_t max_agent = 256;
std::string json_line(const Record& record);

// Milliseconds since the Unix epoch, now.
std::int64_t now_ms();

// Appends records to a file. Thread safety: every member may be called from any thread.
class UsageLog {
public:
    static constexpr std::size_t default_capacity = 4096;
    // How long the writer gathers records after a write, unless half the queue fills first.
    static constexpr std::chrono::milliseconds default_gather{100};

    // Opens `file` for appending (made with mode 0640 when missing); throws std::system_error
    // when it cannot.
    explicit UsageLog(std::filesystem::path file, std::size_t capacity = default_capacity,
                      std::chrono::milliseconds gather = default_gather);
    // Writes what is queued, then closes the file.
    ~UsageLog();
    UsageLog(const UsageLog&) = delete;
    UsageLog& operator=(const UsageLog&) = delete;

    // Queues a record without waiting; when the queue is full it is dropped and counted, and one
    // WARN line tells how many once the queue has drained.
    void write(Record record);
    // Opens the file again by its name before the next write: after it was rotated.
    void reopen();
    std::uint64_t dropped() const;
    const std::filesystem::path& file() const { return file_; }

private:
    void run();
    bool open_file();  // false (errno set) when it cannot; the file open before stays

    const std::filesystem::path file_;
    const std::size_t capacity_;
    const std::chrono::milliseconds gather_;
    mutable std::mutex mutex_;  // guards the members below
    std::condition_variable wake_;
    std::deque<Record> queue_;
    bool reopen_ = false;
    bool stopping_ = false;
    bool writer_idle_ = false;  // waiting for a record: the next one wakes it
    // Gathering: reaching half the queue wakes it, so that a burst is not dropped meanwhile.
    bool half_full() const { return queue_.size() >= std::max<std::size_t>(1, capacity_ / 2); }
    std::uint64_t dropped_ = 0;
    std::uint64_t dropped_unreported_ = 0;
    int fd_ = -1;  // used by the writer thread only, once built
    std::thread writer_;
};

}  // namespace tarnvale::usage

// What every stream carries and what the hub is doing: per-mountpoint statistics kept by the
// producers, the /status JSON document, the Prometheus text exposition, the sourcetable's STR
// records filled from the streams, and the status page.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rtcm/rtcm.hpp"

namespace tarnvale::stats {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// ---------------------------------------------------------------------------------------------
// What frames tell about their station

// Satellite systems, in the order the hub lists them.
enum class System : std::uint8_t { gps, glo, gal, bds, qzs, sbas, irn };
inline constexpr std::size_t system_count = 7;
// "GPS", "GLO", "GAL", "BDS", "QZS", "SBAS", "IRN".
std::string_view system_name(System system) noexcept;
// A set of systems is a mask of these bits.
constexpr std::uint8_t system_bit(System system) noexcept { return std::uint8_t(1u << static_cast<unsigned>(system)); }

// The system of an observation message: MSM1-7 and the legacy GPS and GLONASS observations.
std::optional<System> observation_system(std::uint16_t type) noexcept;

// The frequency bands (bit n for RINEX band digit n) of an observation frame: from the
// signal mask of an MSM header, fixed for the legacy observations; 0 when the frame is too
// short or carries no known signal.
std::uint16_t observed_bands(std::span<const std::uint8_t> frame) noexcept;

// The reference station ID of a 1005/1006, MSM or legacy observation frame.
std::optional<std::uint16_t> station_id(std::span<const std::uint8_t> frame) noexcept;

// The antenna and receiver descriptors of a 1033 frame: bytes as sent, not necessarily text.
struct Descriptors {
    std::string antenna;
    std::uint8_t antenna_setup = 0;
    std::string antenna_serial;
    std::string receiver;
    std::string firmware;
    std::string receiver_serial;
    bool operator==(const Descriptors&) const = default;
};
std::optional<Descriptors> decode_descriptors(std::span<const std::uint8_t> frame);

// ---------------------------------------------------------------------------------------------
// Statistics of one mountpoint

enum class DropCause : std::uint8_t { trim, mqtt, bad_crc };
inline constexpr std::size_t drop_cause_count = 3;
std::string_view drop_cause_name(DropCause cause) noexcept;  // "trim", "mqtt", "bad_crc"

enum class SourceKind : std::uint8_t { caster, udp, gateway };
std::string_view source_kind_name(SourceKind kind) noexcept;  // "caster", "udp", "gateway"

// What one ingest call saw, gathered by its producer frame by frame without a lock and then
// recorded at once. A producer keeps one and restarts it for every call, so it allocates
// only while a stream shows new message types. Only the first frame of each type in a call
// is looked into (station, systems, bands, position, descriptors); the others are counted.
// Not thread safe: it belongs to one producer.
class BatchTally {
public:
    // Begins a call that read `bytes`.
    void restart(std::uint64_t bytes);
    // Every whole frame, forwarded or not.
    void add_frame(std::span<const std::uint8_t> frame);
    // Frames dropped before publishing because the batch was over its size.
    void add_trimmed(std::uint64_t frames) noexcept { trimmed_ += frames; }
    // What the frame scanner keeps for the next call once this one is cut into frames.
    void set_pending(std::uint64_t bytes) noexcept { pending_ = bytes; }

    // The station position of this call's first 1005 or 1006 frame.
    const std::optional<rtcm::StationPosition>& position() const noexcept { return position_; }

private:
    friend class StreamStats;
    struct TypeCount {
        std::uint16_t type;
        std::uint64_t frames;
    };

    std::uint64_t bytes_ = 0;
    std::uint64_t frame_bytes_ = 0;
    std::uint64_t pending_ = 0;
    std::uint64_t trimmed_ = 0;
    std::vector<TypeCount> types_;
    std::optional<std::uint16_t> station_;
    std::optional<rtcm::StationPosition> position_;
    std::optional<Descriptors> descriptors_;
    std::uint8_t systems_ = 0;                         // of the observations seen
    std::array<std::uint16_t, system_count> bands_{};  // per System
};

struct MessageSnapshot {
    std::uint16_t type = 0;
    std::uint64_t frames = 0;
    std::optional<double> interval_s;  // median of the last gaps; nothing before the second epoch
};

struct SourceSnapshot {
    SourceKind kind;
    std::string peer;
    Seconds age;  // since the source started feeding
};

struct StreamSnapshot {
    std::string mountpoint;
    std::vector<SourceSnapshot> sources;
    std::uint32_t subscribers = 0;
    std::uint64_t subscribers_total = 0;
    std::uint64_t frames_in = 0;
    std::uint64_t bytes_in = 0;
    std::uint64_t bytes_skipped = 0;
    std::array<std::uint64_t, drop_cause_count> frames_dropped{};  // by DropCause
    std::uint64_t bytes_out = 0;
    double rate_bps = 0;               // bytes in per second over the last 10 whole seconds
    std::vector<double> rate_history;  // bytes in per second of each 10 s of the last 10 minutes, oldest first
    std::optional<Seconds> last_data_age;
    std::optional<std::uint16_t> station_id;
    std::optional<rtcm::StationPosition> position;
    std::vector<System> systems;
    int carrier = 0;  // 0 no observations, 1 one band, 2 two bands or more in one system
    std::optional<Descriptors> descriptors;
    std::vector<MessageSnapshot> messages;  // by type
    std::uint64_t other_frames = 0;         // of types beyond the tracked ones
};

// The statistics of one mountpoint.
//
// Thread safety: every member may be called from any thread. record(), the sources and
// snapshot() take one mutex, once per call; the counters other parties touch (drops, bytes
// out, subscribers) are relaxed atomics. Counters wrap at 2^64, as Prometheus counters may.
class StreamStats {
public:
    // Message types tracked one by one; frames of further types count as "other".
    static constexpr std::size_t max_types = 64;
    // History of the rate: one point per 10 s over 10 minutes.
    static constexpr std::size_t history_points = 60;

    explicit StreamStats(std::string mountpoint);
    ~StreamStats();

    // Once per ingest call, by the producer.
    void record(const BatchTally& tally, Clock::time_point now);

    void add_dropped(DropCause cause, std::uint64_t frames) noexcept;
    void add_bytes_out(std::uint64_t bytes) noexcept { bytes_out_.fetch_add(bytes, std::memory_order_relaxed); }
    void add_subscriber() noexcept;
    void remove_subscriber() noexcept;

    using SourceId = std::uint64_t;
    SourceId add_source(SourceKind kind, std::string peer, Clock::time_point now);
    void remove_source(SourceId id);

    StreamSnapshot snapshot(Clock::time_point now);

private:
    struct MessageTrack;
    class RateWindow;

    const std::string mountpoint_;
    std::atomic<std::uint64_t> bytes_out_{0};
    std::atomic<std::uint32_t> subscribers_{0};
    std::atomic<std::uint64_t> subscribers_total_{0};
    std::array<std::atomic<std::uint64_t>, drop_cause_count> dropped_{};

    std::mutex mutex_;  // guards everything below
    std::uint64_t frames_in_ = 0;
    std::uint64_t bytes_in_ = 0;
    std::uint64_t bytes_skipped_ = 0;
    std::uint64_t pending_ = 0;
    std::optional<Clock::time_point> last_data_;
    std::optional<std::uint16_t> station_;
    std::optional<rtcm::StationPosition> position_;
    std::optional<Descriptors> descriptors_;
    std::uint8_t systems_ = 0;
    std::array<std::uint16_t, system_count> bands_{};
    std::vector<MessageTrack> messages_;  // by type
    std::uint64_t other_frames_ = 0;
    std::unique_ptr<RateWindow> rate_;
    struct Source {
        SourceId id;
        SourceKind kind;
        std::string peer;
        Clock::time_point since;
    };
    std::vector<Source> sources_;
    SourceId next_source_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The hub as a whole

enum class GatewayState : std::uint8_t { waiting, connecting, connected };
std::string_view gateway_state_name(GatewayState state) noexcept;  // "waiting", "connecting", "connected"

struct GatewaySnapshot {
    std::string mountpoint;
    GatewayState state = GatewayState::waiting;
    std::uint64_t reconnects = 0;
    std::string last_error;
};

// One upstream gateway. Thread safe.
class GatewayStats {
public:
    // A last error is cut to this many bytes: it may quote the peer.
    static constexpr std::size_t max_error_size = 256;

    explicit GatewayStats(std::string mountpoint);
    void set_state(GatewayState state);
    void count_reconnect();
    void set_last_error(std::string_view error);
    GatewaySnapshot snapshot() const;

private:
    mutable std::mutex mutex_;
    GatewaySnapshot state_;
};

struct MqttSnapshot {
    bool enabled = false;
    bool connected = false;
    std::uint64_t records_published = 0;
    std::uint64_t records_dropped = 0;
    std::uint64_t frames_dropped = 0;
};

// The MQTT uplink's counters. Thread safe (relaxed atomics).
struct MqttStats {
    std::atomic<bool> enabled{false};
    std::atomic<bool> connected{false};
    std::atomic<std::uint64_t> records_published{0};
    std::atomic<std::uint64_t> records_dropped{0};
    std::atomic<std::uint64_t> frames_dropped{0};
    MqttSnapshot snapshot() const noexcept;
};

struct HubSnapshot {
    std::string version;
    Seconds uptime{};
    std::chrono::system_clock::time_point wall_time;  // when the snapshot was taken
    std::vector<StreamSnapshot> mountpoints;        // by name
    std::vector<GatewaySnapshot> gateways;           // in the order they were added
    MqttSnapshot mqtt;
    std::map<std::string, std::uint64_t, std::less<>> refused_requests;  // by reason
    std::map<std::string, std::uint64_t, std::less<>> connections;       // open now, by role
};

// Every statistic of one hub. Thread safe. Reasons and roles are names from a fixed set the
// callers choose, never peer input, so their tables stay small.
class HubStats {
public:
    explicit HubStats(Clock::time_point started = Clock::now());

    // The mountpoint's statistics, made on first use; producers keep the pointer.
    std::shared_ptr<StreamStats> stream(std::string_view mountpoint);
    // The mountpoint is gone: its statistics leave the snapshots (holders keep theirs alive).
    void remove_stream(std::string_view mountpoint);

    std::shared_ptr<GatewayStats> add_gateway(std::string mountpoint);
    MqttStats& mqtt() noexcept { return mqtt_; }

    void count_refused(std::string_view reason);
    void connection_opened(std::string_view role);
    void connection_closed(std::string_view role);

    HubSnapshot snapshot(Clock::time_point now = Clock::now(),
                         std::chrono::system_clock::time_point wall_time = std::chrono::system_clock::now());

private:
    const Clock::time_point started_;
    MqttStats mqtt_;
    mutable std::mutex mutex_;  // guards the tables below, never held while a stream is read
    std::map<std::string, std::shared_ptr<StreamStats>, std::less<>> streams_;
    std::vector<std::shared_ptr<GatewayStats>> gateways_;
    std::map<std::string, std::uint64_t, std::less<>> refused_;
    std::map<std::string, std::uint64_t, std::less<>> connections_;
};

// ---------------------------------------------------------------------------------------------
// Views of a snapshot

// The GET /status document, compact. Names are peer bytes: invalid UTF-8 becomes U+FFFD.
std::string status_json(const HubSnapshot& hub);

// What the kernel tells about this process; a figure it did not tell is nothing.
struct ProcessFacts {
    std::optional<double> resident_memory_bytes;
    std::optional<double> open_fds;
    std::optional<double> cpu_seconds;
    std::optional<double> start_time_seconds;  // since the Unix epoch
};
ProcessFacts read_process_facts();

// The GET /metrics body in the Prometheus text format 0.0.4.
std::string prometheus_text(const HubSnapshot& hub, const ProcessFacts& process);
inline constexpr std::string_view prometheus_content_type = "text/plain; version=0.0.4; charset=utf-8";

// The sourcetable record of one stream, without its CRLF, or nothing when its name cannot be
// carried by a record (a field separator or a control character in it).
std::optional<std::string> str_record(const StreamSnapshot& stream);

// The status page served at GET /: one self-contained HTML document that reads /status.
std::string_view status_page() noexcept;

}  // namespace tarnvale::stats

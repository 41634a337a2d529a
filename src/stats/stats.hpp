// What every stream carries and what the hub is doing: per-mountpoint statistics kept by the
// producers, the /status JSON document, the Prometheus text exposition, the sourcetable's STR
// records filled from the streams, and the status page.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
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

// Clock's time as of its last tick, at most a few milliseconds old: a quarter of the cost of
// Clock::now(), for stamping every read of every stream.
Clock::time_point coarse_now() noexcept;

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

struct MessageSnapshot {
    std::uint16_t type = 0;
    std::uint64_t frames = 0;
    std::optional<double> interval_s;  // median of the last gaps; nothing before the second epoch
    std::optional<Seconds> age;        // since its latest epoch arrived
};

struct SourceSnapshot {
    SourceKind kind;
    std::string peer;
    Seconds age;  // since the source started feeding
    bool standby = false;  // its data waits for the active source to go
};

struct StreamSnapshot {
    std::string mountpoint;
    std::vector<SourceSnapshot> sources;  // the active one first: like what follows, from the registry
    std::uint32_t subscribers = 0;        // the registry's figures: the hub fills them in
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
// Thread safety: every member may be called from any thread. The producer records each ingest
// call under the stream's lock (a Recording holds it), and its own per-stream state shares that
// lock, so counting costs ingest no lock of its own; snapshot() takes the same lock.
// Drops counted elsewhere (MQTT) are relaxed atomics. Counters wrap at 2^64, as Prometheus
// counters may.
class StreamStats {
public:
    // Message types tracked one by one; frames of further types count as "other".
    static constexpr std::size_t max_types = 64;
    // History of the rate: one point per 10 s over 10 minutes.
    static constexpr std::size_t history_points = 60;
    // A message type's facts (station, bands, descriptors) are read from one of its frames a
    // second at most; positions from every 1005 and 1006, which the listing needs.
    static constexpr Clock::duration look_interval = std::chrono::seconds(1);

private:
    // One message type: its count and the gaps between its last epochs.
    struct MessageTrack {
        static constexpr std::size_t kept_gaps = 7;

        explicit MessageTrack(std::uint16_t message_type) : type(message_type) {}
        // Counts the arrival of a frame of the type at `now` as a new epoch unless it belongs
        // to the latest one.
        void seen(Clock::time_point now);
        // The median of the kept gaps (the lower one of an even count).
        std::optional<double> interval() const;

        std::uint16_t type;
        std::uint64_t frames = 0;
        // Until then a frame of the type only adds to its count: it belongs to the latest epoch
        // and the type's facts were read less than a second ago. Never for positions, which
        // are read from every frame.
        Clock::time_point quiet_until = Clock::time_point::min();
        Clock::time_point next_look{};           // when its frames are looked into again
        std::optional<Clock::time_point> epoch;  // arrival of its latest epoch
        std::array<double, kept_gaps> gaps{};    // seconds, a ring
        std::size_t gaps_seen = 0;
    };

public:
    // One ingest call, recorded as its bytes are cut into frames. Holds the stream's lock
    // until it ends. Allocates only while a stream shows new message types.
    class Recording {
    public:
        Recording(const Recording&) = delete;
        Recording& operator=(const Recording&) = delete;
        ~Recording() { stats_.mutex_.unlock(); }

        // Every whole frame, forwarded or not; returns its message number, so that the caller
        // need not read it again. Inline, as it runs for every frame: most frames only add to
        // the count of their type, found with one look at a hint.
        std::uint16_t add_frame(std::span<const std::uint8_t> frame) {
            stats_.frame_bytes_ += frame.size();
            const auto type = rtcm::message_number(frame);
            if (const auto hint = stats_.track_hint_[type & 0xFF]; hint != 0) [[likely]] {
                auto& track = stats_.messages_[hint - 1];
                if (track.type == type && now_ < track.quiet_until) [[likely]] {
                    ++track.frames;
                    return type;
                }
            }
            stats_.count(frame, type, now_, position_);
            return type;
        }
        // Frames dropped before publishing because the batch was over its size.
        void add_trimmed(std::uint64_t frames) noexcept;
        // Bytes handed to the stream's receivers: once per batch, its size times their number.
        void add_bytes_out(std::uint64_t bytes) noexcept { stats_.bytes_out_ += bytes; }
        // What the frame scanner keeps for the next call once this one is cut into frames.
        void set_pending(std::uint64_t bytes) noexcept { stats_.pending_ = bytes; }
        // The station position of this call's last 1005 or 1006 frame.
        const std::optional<rtcm::StationPosition>& position() const noexcept { return position_; }

    private:
        friend class StreamStats;
        Recording(StreamStats& stats, std::uint64_t bytes, Clock::time_point now);
        StreamStats& stats_;
        const Clock::time_point now_;
        std::optional<rtcm::StationPosition> position_;
    };

    explicit StreamStats(std::string mountpoint);
    ~StreamStats();

    // Begins recording an ingest call that read `bytes` at `now`; the stream's lock is held
    // until the Recording ends, so it may guard the producer's state too. `now` may come from
    // coarse_now(): everything timed here is measured in tens of milliseconds or more.
    [[nodiscard]] Recording record(std::uint64_t bytes, Clock::time_point now);

    void add_dropped(DropCause cause, std::uint64_t frames) noexcept;
    std::uint64_t dropped(DropCause cause) const noexcept;

    StreamSnapshot snapshot(Clock::time_point now);

private:
    class RateWindow;

    // What Recording::add_frame leaves: a type's first frame of an epoch or of a second,
    // positions, new types and types beyond the tracked ones.
    void count(std::span<const std::uint8_t> frame, std::uint16_t type, Clock::time_point now,
               std::optional<rtcm::StationPosition>& position);
    MessageTrack* track_of(std::uint16_t type);

    const std::string mountpoint_;
    std::array<std::atomic<std::uint64_t>, drop_cause_count> dropped_{};

    std::mutex mutex_;  // guards everything below
    std::uint64_t bytes_in_ = 0;
    std::uint64_t frame_bytes_ = 0;
    std::uint64_t pending_ = 0;
    std::uint64_t bytes_out_ = 0;
    std::optional<Clock::time_point> last_data_;
    std::optional<std::uint16_t> station_;
    std::optional<rtcm::StationPosition> position_;
    std::optional<Descriptors> descriptors_;
    std::uint8_t systems_ = 0;
    std::array<std::uint16_t, system_count> bands_{};
    std::vector<MessageTrack> messages_;  // in the order the types first came
    // Where a type's track is, by the type's low byte: 1 + its index, or 0. Types 256 apart
    // share an entry and take turns in it; a frame finds its track with one look.
    std::array<std::uint8_t, 256> track_hint_{};
    std::uint64_t other_frames_ = 0;
    std::unique_ptr<RateWindow> rate_;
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
    std::uint64_t publish_failures = 0;  // messages the broker client refused once they left its queue
};

// The MQTT uplink's counters. Thread safe (relaxed atomics). Whether it is on and connected
// and its refused messages the hub asks its broker client when it takes a snapshot.
struct MqttStats {
    std::atomic<std::uint64_t> records_published{0};
    std::atomic<std::uint64_t> records_dropped{0};
    std::atomic<std::uint64_t> frames_dropped{0};
    MqttSnapshot snapshot() const noexcept;
};

// A nearest mountpoint: one name whose rovers each get the stream of the live base nearest to
// them. Filled by the hub.
struct NearestSnapshot {
    struct Rover {
        std::string peer;
        std::optional<std::string> base;
        double distance_km = 0;
        std::optional<std::pair<double, double>> position;  // latitude, longitude at its last move
    };
    std::string mountpoint;
    std::size_t rovers = 0;
    std::map<std::string, std::size_t, std::less<>> rovers_per_base;
    std::uint64_t switches = 0;
    std::vector<Rover> recent_rovers;  // the most recent first, bounded by the hub
    std::optional<rtcm::StationPosition> position;  // the average of its live members'
    struct Member {  // a member with a known position
        std::string mountpoint;
        double latitude = 0, longitude = 0;
        bool live = false;
    };
    std::vector<Member> members;
};

// A listening socket: the caster, its TLS port, UDP or HTTP.
struct ListenerSnapshot {
    std::string name;  // "caster", "tls", "udp", "http"
    std::string address;
    std::string state;  // "listening", or "retrying: " and why the last bind failed
    bool listening() const noexcept { return state == "listening"; }
};

// Subscribers of a mountpoint that no source feeds: a rover that asked for a name nobody sends.
struct WaitingSnapshot {
    std::string mountpoint;
    std::uint32_t subscribers = 0;
};

// An address the caster bans on its own for now.
struct BanSnapshot {
    std::string address;
    std::string_view what;  // "connections": closed at accept; "uploads": may not upload
    std::chrono::system_clock::time_point until;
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
    std::vector<NearestSnapshot> nearest;                                // by name
    std::vector<ListenerSnapshot> listeners;                              // in the order they first bound
    std::vector<WaitingSnapshot> waiting;                                 // by name; the hub fills them in
    std::vector<BanSnapshot> banned;                                     // the hub fills them in
    std::uint64_t usage_records_dropped = 0;                             // by a full usage-log queue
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

    // A listener bound, or failed to and retries: its state replaces the last one of `name`.
    void listener_listening(std::string_view name, std::string_view address);
    void listener_retrying(std::string_view name, std::string_view address, std::string_view error);

    void count_refused(std::string_view reason);
    void connection_opened(std::string_view role);
    void connection_closed(std::string_view role);

    // The mountpoints for which `listed` holds, and everything else of the hub.
    using Listed = std::function<bool(std::string_view mountpoint)>;
    HubSnapshot snapshot(const Listed& listed, Clock::time_point now = Clock::now(),
                         std::chrono::system_clock::time_point wall_time = std::chrono::system_clock::now());

private:
    const Clock::time_point started_;
    MqttStats mqtt_;
    mutable std::mutex mutex_;  // guards the tables below, never held while a stream is read
    std::map<std::string, std::shared_ptr<StreamStats>, std::less<>> streams_;
    std::vector<std::shared_ptr<GatewayStats>> gateways_;
    std::map<std::string, std::uint64_t, std::less<>> refused_;
    std::map<std::string, std::uint64_t, std::less<>> connections_;
    std::vector<ListenerSnapshot> listeners_;
};

// ---------------------------------------------------------------------------------------------
// Views of a snapshot

// The GET /status document, compact. Names are peer bytes: invalid UTF-8 becomes U+FFFD.
std::string status_json(const HubSnapshot& hub);

// What the kernel tells about this process; a figure it did not tell is nothing.
struct ProcessFacts {
    std::optional<double> resident_memory_bytes;
    std::optional<double> open_fds;
    std::optional<double> max_fds;  // the descriptor limit (soft)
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

// The sourcetable's body: the record of each `listed` mountpoint a record can carry, in name
// order, filled from its statistics in `hub` (bare when it has none), each ended by CRLF,
// then "ENDSOURCETABLE\r\n".
std::string sourcetable_body(const HubSnapshot& hub, std::vector<std::string> listed);

// The record of a nearest mountpoint: NMEA 1 (the rover must send its position), the average
// position of its live members. Nothing when its name cannot be carried by a record.
std::optional<std::string> str_record(const NearestSnapshot& nearest);

// The status page served at GET /: one self-contained HTML document that reads /status.
std::string_view status_page() noexcept;

}  // namespace tarnvale::stats

// RTCM 3 transport frames: finding them in a byte stream, their message number, sets of
// message numbers, the station position of messages 1005 and 1006 (read and written), the
// antenna message 1008, MSM5/6/7 to MSM4, MSM observations to the legacy messages 1004 and
// 1012, and the batch type every mountpoint's channel carries.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnvale::rtcm {

// Preamble, 6 reserved bits and a 10-bit payload length; the payload; CRC-24Q.
inline constexpr std::uint8_t preamble = 0xD3;
inline constexpr std::size_t header_size = 3;
inline constexpr std::size_t crc_size = 3;
inline constexpr std::size_t max_frame_size = header_size + 1023 + crc_size;

// CRC-24Q (polynomial 0x1864CFB, initial value 0) of `bytes`.
std::uint32_t crc24q(std::span<const std::uint8_t> bytes) noexcept;

// The 12-bit message number of a frame of at least 5 bytes.
inline std::uint16_t message_number(std::span<const std::uint8_t> frame) noexcept {
    return static_cast<std::uint16_t>((frame[3] << 4) | (frame[4] >> 4));
}

// The MQTT uplink reads frames by rules of its own, kept here beside the frame code:
// - the length as all 16 bits after the preamble, reserved bits included, so that a frame with
//   reserved bits set reads as longer than it is and is not published;
inline bool uplink_reads_length(std::span<const std::uint8_t> frame) noexcept {
    return (std::size_t{frame[1]} << 8 | frame[2]) + header_size + crc_size == frame.size();
}
// - the MSM4 messages of GPS, GLONASS, Galileo and QZSS are not published (BeiDou's 1124 is).
inline bool uplink_leaves_out(std::uint16_t message_number) noexcept {
    return message_number == 1074 || message_number == 1084 || message_number == 1094 || message_number == 1114;
}

// True when `bytes` are exactly one frame: preamble, length and CRC-24Q agree.
bool is_whole_frame(std::span<const std::uint8_t> bytes) noexcept;

// Cuts one byte stream into whole frames, in stream order, whatever the chunking.
//
// A frame starts at a preamble byte and is taken only when its length is complete and its
// CRC-24Q matches; a candidate whose CRC fails is not a frame, and the search goes on at the
// byte after its preamble. Between chunks only the bytes that may still become a frame are
// kept (less than one frame); a chunk is scanned in place, but for the first frame's worth of
// it when a candidate begun in an earlier chunk runs into it.
//
// Usage: append(chunk), then next() until it returns nothing. Not thread safe.
class FrameScanner {
public:
    FrameScanner();
    ~FrameScanner();
    FrameScanner(FrameScanner&&) noexcept;
    FrameScanner& operator=(FrameScanner&&) noexcept;

    // Continues the stream with `chunk`, which must stay alive until next() returns nothing.
    void append(std::span<const std::uint8_t> chunk) noexcept;

    // The next whole frame, or nothing once the bytes so far are used up. The span is valid
    // until the next call of either member.
    std::optional<std::span<const std::uint8_t>> next();

    // Bytes kept for the next chunk (after next() has returned nothing).
    std::size_t pending_size() const noexcept { return pending_.size(); }

private:
    struct Overlaps;
    std::optional<std::span<const std::uint8_t>> find_frame(std::span<const std::uint8_t> bytes);
    std::optional<std::span<const std::uint8_t>> find_overlapping(std::span<const std::uint8_t> bytes);
    void restart(std::size_t cursor) noexcept;

    std::vector<std::uint8_t> pending_;  // kept from earlier chunks, then the first bytes of chunk_
    std::span<const std::uint8_t> chunk_;
    std::size_t taken_ = 0;              // bytes of chunk_ copied to the end of pending_
    // In pending_ while it is not empty, else in chunk_:
    std::size_t cursor_ = 0;             // where the search goes on
    std::size_t failed_end_ = 0;         // end of the furthest candidate that failed its CRC
    std::unique_ptr<Overlaps> overlaps_;  // made on the first candidate inside a failed one
};

// A set of message numbers (0 to 4095), as the forwarding filter and derived streams use it.
class MessageTypes {
public:
    static constexpr std::uint16_t count = 4096;

    MessageTypes() = default;  // empty
    static MessageTypes all();
    // What a mountpoint forwards when no list is configured: 1005, 1006, 1033, 1042 and
    // 1121-1127, plus GPS MSM 1071-1077 when `use_gps_msm`.
    static MessageTypes default_forwarded(bool use_gps_msm);
    // `all`, or numbers and ranges separated by commas without spaces: "1005,1071-1077".
    // Throws MessageTypesError naming the first bad item.
    static MessageTypes parse(std::string_view text);

    void insert(std::uint16_t low, std::uint16_t high);  // low..high inclusive, both below count
    bool contains(std::uint16_t type) const noexcept { return type < count && set_[type]; }
    bool operator==(const MessageTypes&) const = default;

private:
    std::bitset<count> set_;
};

struct MessageTypesError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// The MSM number (1 to 7) of a multiple signal message of any system, 0 for any other message.
unsigned msm_number(std::uint16_t type) noexcept;

// True for MSM5, MSM6 and MSM7 messages of any system, which to_msm4 converts.
bool converts_to_msm4(std::uint16_t type) noexcept;

// The MSM4 frame of the same system and epoch as `frame`, a whole MSM5, MSM6 or MSM7 frame:
// header, masks and satellite ranges as they are, fine ranges, lock times and CNRs at MSM4's
// resolution, what MSM4 does not carry (and any padding) left out. Written to `out`; returns
// its size, or nothing when the frame is shorter than its masks call for.
std::optional<std::size_t> to_msm4(std::span<const std::uint8_t> frame,
                                   std::span<std::uint8_t, max_frame_size> out) noexcept;

// One cell of an MSM4 to MSM7 frame, at the finest resolution any of them has.
struct MsmCell {
    std::uint8_t satellite = 0;               // 1 to 64
    std::uint8_t signal = 0;                  // 1 to 32
    std::optional<std::int64_t> pseudorange;  // 2^-29 ms
    std::optional<std::int64_t> phaserange;   // 2^-31 ms
    std::uint32_t lock_ms = 0;                // the least lock time the indicator stands for
    std::uint16_t cnr = 0;                    // 2^-4 dB-Hz, 0 when not measured
};

// The observations of one MSM4, MSM5, MSM6 or MSM7 frame.
struct MsmObservations {
    std::uint16_t system = 0;      // the system's first message number: 1070 GPS, 1080 GLONASS ...
    std::uint16_t station = 0;
    std::uint32_t epoch = 0;       // the 30 bits of epoch time as sent (GLONASS: day and time of day)
    bool more = false;             // the multiple message bit: more MSM of this epoch follow
    std::uint8_t smoothing = 0;    // the smoothing indicator and interval, 4 bits as sent
    std::array<std::int8_t, 64> extended{};  // extended satellite info by satellite - 1; -1: not sent
    std::array<MsmCell, 64> cells{};
    std::size_t cell_count = 0;
};

// The observations of a whole MSM4 to MSM7 frame, or nothing for another message or a frame
// shorter than its masks call for.
std::optional<MsmObservations> decode_msm(std::span<const std::uint8_t> frame) noexcept;

// One signal of a legacy observation message: the code indicator and the measurement.
struct LegacySignal {
    std::uint8_t code = 0;
    MsmCell cell;
};

struct LegacySatellite {
    std::uint8_t id = 0;        // PRN or GLONASS slot
    std::int8_t channel = 0;    // GLONASS frequency channel, -7 to 6
    LegacySignal l1;            // needs a pseudorange
    std::optional<LegacySignal> l2;
};

// One epoch of one system's legacy observations.
struct LegacyEpoch {
    bool glonass = false;       // 1012, else 1004
    std::uint16_t station = 0;
    std::uint32_t epoch = 0;    // GPS time of week or GLONASS time of day, ms
    bool more = false;          // more observations of this epoch follow
    std::uint8_t smoothing = 0;
    std::span<const LegacySatellite> satellites;  // at most 31
};

// The 1004 or 1012 frame of `epoch`, written to `out`; returns its size.
std::size_t write_legacy(const LegacyEpoch& epoch, std::span<std::uint8_t, max_frame_size> out) noexcept;

// Reference station position: degrees (north, east positive) and metres above the WGS-84 ellipsoid.
struct StationPosition {
    double latitude = 0;
    double longitude = 0;
    double height = 0;
    bool operator==(const StationPosition&) const = default;
};

enum class PositionError {
    no_frame,          // "No message frame found": not exactly one frame with a matching CRC
    unsupported_type,  // "Unsupported message type": neither 1005 nor 1006, or too short for one
    no_position,       // X = Y = Z = 0: the station has not set its coordinates
};

// The antenna reference point of a 1005 or 1006 frame.
std::variant<StationPosition, PositionError> decode_station_position(std::span<const std::uint8_t> frame);

// Earth-centred, Earth-fixed metres to WGS-84 geodetic coordinates. Ends for every input; the
// origin, which has no latitude, gives latitude 0, longitude 0 and minus the semi-major axis.
StationPosition ecef_to_geodetic(double x, double y, double z) noexcept;

// WGS-84 geodetic coordinates to Earth-centred, Earth-fixed metres.
std::array<double, 3> geodetic_to_ecef(const StationPosition& position) noexcept;

// The station ID (DF003) of a frame whose payload has at least 3 bytes.
inline std::uint16_t station_of(std::span<const std::uint8_t> frame) noexcept {
    return static_cast<std::uint16_t>(((frame[4] & 0x0F) << 8) | frame[5]);
}

// A 1006 at `position` with antenna height 0. The station ID, reference year and the flags of
// `like` (a whole 1005 or 1006 frame) are kept; without it, `station` and the systems in
// `systems` (bit 0 GPS, 1 GLONASS, 2 Galileo) are written. Returns the frame's size, or
// nothing when `like` is too short for its message.
std::optional<std::size_t> write_position(const StationPosition& position, std::span<const std::uint8_t> like,
                                          std::uint16_t station, unsigned systems,
                                          std::span<std::uint8_t, max_frame_size> out) noexcept;

// A 1008 of `descriptor` (at most 31 characters) and `setup_id`, without serial number.
std::size_t write_antenna(std::uint16_t station, std::string_view descriptor, std::uint8_t setup_id,
                          std::span<std::uint8_t, max_frame_size> out) noexcept;

// Whole frames of one ingest call, back to back in one buffer, with the end offset of each.
// Published as SharedBatch: every receiver shares the same immutable object.
struct FrameBatch {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint32_t> ends;

    std::size_t frame_count() const noexcept { return ends.size(); }
    bool empty() const noexcept { return ends.empty(); }
    std::span<const std::uint8_t> frame(std::size_t i) const noexcept {
        const std::uint32_t begin = i == 0 ? 0 : ends[i - 1];
        return {bytes.data() + begin, ends[i] - begin};
    }

    void append(std::span<const std::uint8_t> frame);
    // Drops the oldest frames until the rest fit in `max_bytes`; returns how many it dropped.
    std::size_t keep_newest(std::uint64_t max_bytes);
};
using SharedBatch = std::shared_ptr<const FrameBatch>;

}  // namespace tarnvale::rtcm

// The caster: stations upload streams and clients download them on one TCP port, and on a
// second one over TLS when that is set.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>


namespace tarnvale::hub {
class Hub;
}
namespace tarnvale::relay {
class RoverPulls;
}

namespace tarnvale::caster {

using namespace std::chrono_literals;
struct CasterOptions {
    // Mountpoints the hub computes from others: an upload to one is refused.
    std::vector<std::string> computed;
    // A connection that has sent no accepted request by then is closed, and so is one whose
    // request head has not ended that long after it began.
    std::chrono::milliseconds request_timeout = 60s;
    // A source that sends nothing for this long is closed (stations send at least every second).
    std::chrono::milliseconds source_silence = 60s;
    // A write to which the client takes no byte for this long ends its connection.
    std::chrono::milliseconds write_timeout = 30s;
    std::chrono::milliseconds bind_retry = 5s;
    // Pause after a failed accept (out of file descriptors, for example) instead of spinning.
    std::chrono::milliseconds accept_pause = 1s;
    // The relay's pulls of its own for each rover of a mountpoint that needs the rover's
    // position; none without a relay.
    std::shared_ptr<relay::RoverPulls> rover_pulls;
};

// Spawns the listener task for `address` ("0.0.0.0:2101"), and one serving the same caster over
// TLS on `tls_address` unless it is empty; each binds, retrying every `bind_retry`. Accepted
// connections are placed on the hub's io threads in turn. A TLS connection takes the hub's TLS
// context of the moment and must end its handshake within the request timeout.
void start_caster(hub::Hub& hub, const std::string& address, CasterOptions options,
                  const std::string& tls_address = {});

// ---------------------------------------------------------------------------------------------
// Requests. A read that begins like one (or the bytes behind a request's head in the same read)
// opens a request head, which may come in any number of reads; it is parsed once it has ended.

enum class RequestKind { upload, download, source };

// "POST /" begins an upload, "GET /" a download, "SOURCE " an NTRIP 1.0 upload; anything else
// is no request.
std::optional<RequestKind> request_kind(std::string_view read);

// Finds the end of a request's header block, its first empty line (LF, or CR LF, at the start
// of a line after the request line), in a head fed in pieces cut anywhere. The parser ends a
// head here too.
class HeadEnd {
public:
    // Feeds the next piece; returns how many of its bytes belong to the head.
    std::size_t take(std::string_view piece);
    bool found() const { return found_; }

private:
    enum class At { line_start, line_start_cr, in_line };
    At at_ = At::in_line;  // the request line is under way
    bool found_ = false;
};

struct CasterRequest {
    std::string mountpoint;
    // Bytes up to and including the empty line that ends the header block (the whole read when
    // it has none); what follows in the same read is stream data.
    std::size_t head_size = 0;
    bool ntrip2 = false;   // "Ntrip-Version: Ntrip/2.0"
    bool chunked = false;  // "Transfer-Encoding: chunked": the stream data is a chunked body
    // The credentials given, still to be checked: Basic ones, or the password of a SOURCE
    // request (with no user name).
    std::string user;
    std::string password;
    std::string gga;  // "Ntrip-GGA": the rover's position, a GGA sentence
    bool operator==(const CasterRequest&) const = default;
};

// "GET /" with a complete header block and no "Authorization: " header: what NTRIP clients
// ask before they subscribe.
struct SourcetableRequest {
    bool ntrip2 = false;
    bool operator==(const SourcetableRequest&) const = default;
};

enum class RequestError {
    malformed,          // no request line with a "/" path
    no_authorization,   // no "Authorization: " header
    bad_authorization,  // not Basic, not Base64, or no colon between user name and password
};

using ParsedRequest = std::variant<CasterRequest, SourcetableRequest, RequestError>;

// Parses the request line and the first "Authorization: " header of the header block.
ParsedRequest parse_request(std::string_view read);

// Parses "SOURCE <password> <mountpoint>" (the mountpoint with or without a leading "/") and
// its header block.
std::variant<CasterRequest, RequestError> parse_source_request(std::string_view read);

// What the usage record tells of a request head, accepted or not.
struct RequestFacts {
    std::string mountpoint;  // of the request line, without its "/"; empty when there is none
    std::string agent;       // the User-Agent or Source-Agent value as sent
    bool ntrip2 = false;
    std::string user;  // the user name given; the caller sets it once the credentials are read
};
RequestFacts request_facts(std::string_view head);

// ---------------------------------------------------------------------------------------------
// Chunked bodies (HTTP/1.1 "Transfer-Encoding: chunked") of NTRIP 2.0 uploads.

enum class ChunkError {
    bad_size,       // a chunk-size line that is not hexadecimal digits, extensions and CRLF
    size_overflow,  // a chunk size beyond 64 bits
    long_line,      // a chunk-size line, or the trailer, longer than `Dechunker::max_line`
    size_mismatch,  // chunk data not followed by CRLF: the size lied
};
std::string_view describe(ChunkError error);

// Decodes a chunked body fed in pieces cut anywhere. It keeps a few counters and no bytes, so
// its memory does not depend on the input; the body bytes are moved to the front of each piece.
class Dechunker {
public:
    static constexpr std::size_t max_line = 1024;

    struct Decoded {
        std::size_t body_size = 0;
        std::optional<ChunkError> error;  // at the first byte that breaks the chunked form
    };

    // Decodes `bytes`, the next piece of the body: its body bytes move to its front, in
    // order, up to an error, after which nothing more may be fed. Bytes behind the last chunk
    // and its trailer are not decoded.
    Decoded decode(std::span<std::uint8_t> bytes);

    // The last chunk and the trailer have been read: the body is complete.
    bool finished() const { return state_ == State::finished; }

private:
    enum class State {
        size, size_digits, extension, size_lf,  // a chunk-size line
        data, data_cr, data_lf,                 // chunk data and the CRLF behind it
        trailer, trailer_line, trailer_lf,      // after the last chunk
        finished,
    };
    State state_ = State::size;
    std::uint64_t remaining_ = 0;  // of the chunk size, or of its data
    std::size_t line_size_ = 0;
};

}  // namespace tarnvale::caster

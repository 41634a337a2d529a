// The caster: stations upload streams and clients download them on one TCP port.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>

namespace tarnvale::tcp {

using namespace std::chrono_literals;

struct Credentials {
    std::string username;
    std::string password;
};

struct CasterOptions {
    Credentials credentials;
    // A connection that has sent no accepted request by then is closed.
    std::chrono::milliseconds request_timeout = 60s;
    // A write to which the client takes no byte for this long ends its connection.
    std::chrono::milliseconds write_timeout = 30s;
    std::chrono::milliseconds bind_retry = 5s;
    // Pause after a failed accept (out of file descriptors, for example) instead of spinning.
    std::chrono::milliseconds accept_pause = 1s;
};

// Spawns the listener task for `address` ("0.0.0.0:2101"); it binds, retrying every 5 s.
// Credentials come from the settings.
void start_caster(const boost::asio::any_io_executor& executor, const std::string& address);
void start_caster(const boost::asio::any_io_executor& executor, const std::string& address, CasterOptions options);

// ---------------------------------------------------------------------------------------------
// Requests. A read is a request when it begins like one; it is parsed on its own bytes.

enum class RequestKind { upload, download };

// "POST /" begins an upload, "GET /" a download; anything else is no request.
std::optional<RequestKind> request_kind(std::string_view read);

struct CasterRequest {
    std::string mountpoint;
    // Bytes up to and including the empty line that ends the header block (the whole read when
    // it has none); what follows in the same read is stream data.
    std::size_t head_size = 0;
    bool operator==(const CasterRequest&) const = default;
};

enum class RequestError {
    malformed,         // no request line with a "/" path
    no_authorization,  // no "Authorization: " header
    refused,           // not Basic, not Base64, no colon, or other credentials
};

// Parses the request line and checks the first "Authorization: " header of the header block
// against `accepted` (in time that does not depend on where the credentials differ).
std::variant<CasterRequest, RequestError> parse_request(std::string_view read, const Credentials& accepted);

}  // namespace tarnvale::tcp

// Broker URIs: any text gives options or a reason, and the reason never quotes the password.
#include <cstdint>
#include <string>
#include <variant>

#include "mqtt/mqtt.hpp"

using namespace tarnvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    mqtt::broker_options_from_uri(text);
    if (text.find("SECRETPW") != std::string::npos) return 0;  // the marker must come from us
    for (const auto& uri : {"mqtt://user:SECRETPW@" + text, text + "://u:SECRETPW@h", "mqtt://u:SECRETPW" + text}) {
        const auto result = mqtt::broker_options_from_uri(uri);
        if (const auto* error = std::get_if<mqtt::UriError>(&result);
            error && error->reason.find("SECRETPW") != std::string::npos)
            __builtin_trap();
    }
    return 0;
}

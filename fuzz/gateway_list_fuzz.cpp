// The gateway list and the MQTT bindings: any text parses or is refused with an error that
// never quotes a password.
#include <cstdint>
#include <string>

#include "gateways/gateways.hpp"
#include "mqtt/uplink/uplink.hpp"

using namespace tarnvale;

namespace {

void parse_list(const std::string& text) {
    try {
        for (const auto& gateway : gateways::parse_gateway_list(text)) {
            pull::build_request(gateway.target());
            gateways::build_gga(gateway.fix, {});
        }
    } catch (const gateways::GatewayListError& error) {
        if (std::string(error.what()).find("SECRETPW") != std::string::npos) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    mqtt::parse_bindings(text);
    if (text.find("SECRETPW") != std::string::npos) return 0;  // the marker must come from us
    parse_list(text);
    parse_list("h,1,u,SECRETPW," + text);
    parse_list("h,1,u,SECRETPW,M,1,2,3,4,5;" + text);
    return 0;
}

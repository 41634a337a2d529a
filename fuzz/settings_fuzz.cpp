// Settings parsers and the printed form: any text, no crash, and no secret in the output.
#include <cstdint>
#include <string>

#include "logging/logging.hpp"
#include "settings/settings.hpp"

using namespace tarnvale::settings;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    parse_u64(text);
    parse_u8(text);
    if (auto v = parse_f64(text)) format_f64(*v);
    tarnvale::logging::quoted(text);

    if (text.find("SECRETPW") != std::string::npos) return 0;  // the marker must come from us
    Env env;
    env.mqtt_uri = "mqtt://user:SECRETPW@" + text;
    env.mobile_gateways = text + ";h,1,u,SECRETPW,M,1,2,3";
    env.auth_password = "SECRETPW";
    if (to_string(env).find("SECRETPW") != std::string::npos) __builtin_trap();
    return 0;
}

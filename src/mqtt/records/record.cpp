/*
 * Wraps frame bytes in a binary packet with length, sequence number and checksum, then spells that
 * packet as upper-case hex inside a JSON object.
 */
#include <nlohmann/json.hpp>

#include "mqtt/records/records.hpp"

namespace tarnvale::mqtt {

std::vector<std::uint8_t> compose_packet(UplinkState& state, std::span<const std::uint8_t> frames) {
    // Device type 5 carries one more 0xFF in its head.
    const bool long_head = state.device_type == 5;
    // Counts the whole packet, from the leading 0x7E through the checksum: 100 frame bytes with
    // device type 5 give 112, written high byte first as 00 70.
    const std::size_t length = frames.size() + 11 + (long_head ? 1 : 0);
    std::vector<std::uint8_t> packet{0x7E, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length),
                                     state.device_type, 0xFF, 0xFF};
    packet.reserve(length);
    if (long_head) packet.push_back(0xFF);
    for (const std::uint8_t byte : {std::uint8_t{0x05}, state.sequence, std::uint8_t{0x00}, std::uint8_t{0x00}})
        packet.push_back(byte);
    packet.insert(packet.end(), frames.begin(), frames.end());
    // Sum modulo 256 of every byte before it, so it must be computed after the frames are
    // appended.
    std::uint8_t checksum = 0;
    for (const auto byte : packet) checksum = static_cast<std::uint8_t>(checksum + byte);
    packet.push_back(checksum);
    // Wraps from 255 to 0.
    ++state.sequence;
    return packet;
}

std::string record_json(std::span<const std::uint8_t> packet) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(packet.size() * 2);
    for (const auto byte : packet) {
        hex.push_back(digits[byte >> 4]);
        hex.push_back(digits[byte & 0x0F]);
    }
    // The ordered type keeps the keys as listed; plain nlohmann::json would sort them and change
    // the published bytes.
    const nlohmann::ordered_json record = {
        {"cmd", 100}, {"ver", "v2.0"}, {"src", 0}, {"fmt", "hex"}, {"bc", std::move(hex)}};
    return record.dump();
}

std::string compose_record(UplinkState& state, std::span<const std::uint8_t> frames) {
    return record_json(compose_packet(state, frames));
}

}  // namespace tarnvale::mqtt

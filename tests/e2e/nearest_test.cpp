// Nearest mountpoints served by the built hub: rovers as raw NTRIP clients and as str2str,
// stations uploading at known positions.
#include <atomic>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/hub_client.hpp"
#include "rtcm/rtcm.hpp"
#include "support/frames.hpp"
#include "support/loopback.hpp"
#include "support/certificates.hpp"
#include "support/process.hpp"
#include "support/programs.hpp"

namespace tarnvale::test {
namespace {

// A 1005 frame of a station at a latitude and longitude on the ellipsoid.
Bytes position_frame(double latitude, double longitude, std::uint16_t station) {
    constexpr double a = 6378137.0, f = 1 / 298.257223563, e2 = f * (2 - f), radians = std::numbers::pi / 180;
    const double phi = latitude * radians, lambda = longitude * radians;
    const double n = a / std::sqrt(1 - e2 * std::sin(phi) * std::sin(phi));
    const auto units = [](double metres) { return static_cast<std::int64_t>(std::llround(metres * 10000)); };
    return make_position_frame(1005, units(n * std::cos(phi) * std::cos(lambda)), units(n * std::cos(phi) * std::sin(lambda)),
                               units(n * (1 - e2) * std::sin(phi)), station);
}

// A station uploading `mount`: an observation-like frame filled with `fill` every 100 ms and its
// 1005 every 2 s, so that a rover moving to it meets observations before its next position.
class Station {
public:
    Station(unsigned short port, std::string mount, double latitude, double longitude, std::uint8_t fill)
        : connection_(upload(port, mount, "pw").value()),
          position_(position_frame(latitude, longitude, fill)),
          data_(make_frame(1077, 20, fill)),
          thread_([this] {
              for (int i = 0; !stop_ && i < 6000; ++i) {
                  const auto& frame = i % 20 == 0 ? position_ : data_;
                  connection_.send(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
                  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a station's pace, not a wait
              }
          }) {}
    ~Station() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        connection_.close();
    }

private:
    Connection connection_;
    const Bytes position_, data_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string gga(double latitude, double longitude) {
    const auto body = fmt::format("GPGGA,120000.00,{:02d}{:08.5f},N,{:03d}{:08.5f},E,1,08,1.0,100.0,M,0.0,M,,",
                                  int(latitude), (latitude - int(latitude)) * 60, int(longitude),
                                  (longitude - int(longitude)) * 60);
    std::uint8_t sum = 0;
    for (const char c : body) sum ^= static_cast<std::uint8_t>(c);
    return fmt::format("${}*{:02X}\r\n", body, sum);
}

// Who sent a frame: the station number of a 1005 or the fill of an observation frame.
struct Seen {
    std::uint16_t type;
    std::uint8_t station;
};

// Reads whole frames from a rover's (NTRIP 1.0) stream until `count` are in or time runs out.
std::vector<Seen> read_frames(Connection& rover, std::size_t count, std::chrono::milliseconds timeout = 20s) {
    std::vector<Seen> seen;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (seen.size() < count && std::chrono::steady_clock::now() < deadline) {
        const auto head = rover.read(3, 5s);
        if (head.size() < 3 || static_cast<std::uint8_t>(head[0]) != rtcm::preamble) break;
        const std::size_t length = (static_cast<std::uint8_t>(head[1]) & 3) << 8 | static_cast<std::uint8_t>(head[2]);
        const auto rest = rover.read(length + 3, 5s);
        if (rest.size() < length + 3) break;
        const auto frame = head + rest;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(frame.data());
        const auto type = rtcm::message_number({bytes, frame.size()});
        // make_position_frame puts the station number right after the type; make_frame fills.
        const auto station = type == 1005 ? static_cast<std::uint8_t>(((bytes[4] & 0x0f) << 8 | bytes[5]) & 0xff) : bytes[6];
        seen.push_back({type, station});
    }
    return seen;
}

constexpr std::uint8_t at_a = 0xA1, at_b = 0xB2;

struct NearestHub {
    explicit NearestHub(std::map<std::string, std::string> extra = {}) {
        env = base_env();
        env["TVL_AUTH_PASSWORD"] = "pw";
        env["TVL_LOG"] = "info";
        env["TVL_NEAREST_MOUNTPOINTS"] = "NEAR=BASE*";
        for (auto& [key, value] : extra) env[key] = value;
        port = static_cast<unsigned short>(std::stoi(env["TVL_TCP_PORT"]));
        http = static_cast<unsigned short>(std::stoi(env["TVL_HTTP_PORT"]));
        process.emplace(env);
    }
    bool ready() { return process->wait_for_line("TCP Server listening on") && process->wait_for_line("HTTP Server listening on"); }
    // Waits until the members are gathered with their positions.
    bool members_known(std::size_t count) {
        return wait_until(20s, [&] {
            const auto status = http_get(http, "/status");
            std::size_t live = 0;
            for (auto at = status.find("\"live\":true"); at != std::string::npos; at = status.find("\"live\":true", at + 1)) ++live;
            return live >= count;
        });
    }
    std::map<std::string, std::string> env;
    unsigned short port = 0, http = 0;
    std::optional<Process> process;
};

std::optional<Connection> rover_of(unsigned short port, const std::string& mount) {
    return download(port, mount, "pw");
}

TEST(Nearest, ChoosesMovesPositionFirstAndLeavesAStoppedBase) {
    const TempDir dir;
    const auto usage_file = dir.path() / "usage.log";
    NearestHub hub({{"TVL_USAGE_LOG", usage_file.string()}});
    ASSERT_TRUE(hub.ready()) << hub.process->out() << hub.process->err();
    Station a(hub.port, "BASEA", 47.0, 8.0, at_a);
    Station b(hub.port, "BASEB", 47.0, 8.05, at_b);
    ASSERT_TRUE(hub.members_known(2)) << http_get(hub.http, "/status");

    auto rover = rover_of(hub.port, "NEAR");
    ASSERT_TRUE(rover);
    rover->send("$GPRMC,ignored*00\r\n" + gga(47.0, 8.01));
    const auto chosen = hub.process->wait_for_line("Rover " + rover->address() + " of NEAR: BASEA (0.8 km)");
    ASSERT_TRUE(chosen) << hub.process->out();
    // Its base's position comes first, though the station sends it only every 2 s.
    auto frames = read_frames(*rover, 3);
    ASSERT_EQ(frames.size(), 3u) << hub.process->out();
    EXPECT_EQ(frames[0].type, 1005);
    EXPECT_EQ(frames[0].station, at_a);

    // Moving past the hysteresis: one switch, at the next recompute, the new base's position first.
    rover->send(gga(47.0, 8.045));
    ASSERT_TRUE(hub.process->wait_for_line("Rover " + rover->address() + " of NEAR: BASEA -> BASEB (3.4 km -> 0.4 km)", 20s))
        << hub.process->out();
    frames = read_frames(*rover, 150, 30s);
    const auto first_b = std::ranges::find(frames, at_b, &Seen::station);
    ASSERT_NE(first_b, frames.end());
    EXPECT_EQ(first_b->type, 1005);
    EXPECT_EQ(std::count_if(first_b, frames.end(), [](const Seen& s) { return s.station == at_a; }), 0);

    // A flood of positions back at A moves the rover once, not before 10 s after the last move.
    const auto moved_back = "Rover " + rover->address() + " of NEAR: BASEB -> BASEA";
    const auto flood_end = std::chrono::steady_clock::now() + 12s;
    for (int i = 0; i < 1500 && std::chrono::steady_clock::now() < flood_end; ++i) {
        rover->send(gga(47.0, 8.0));
        if (i % 100 == 0) rover->read(1 << 20, 1ms);  // keep its stream flowing
        std::this_thread::sleep_for(10ms);  // 100 sentences a second: the flood's pace
    }
    ASSERT_TRUE(hub.process->wait_for_line(moved_back, 20s)) << hub.process->out();
    const auto out = hub.process->out();
    EXPECT_EQ(out.find(moved_back), out.rfind(moved_back)) << out;

    // Its base stops: the rover moves at once, without waiting for a recompute.
    a.stop();
    EXPECT_TRUE(hub.process->wait_for_line("Rover " + rover->address() + " of NEAR: BASEA -> BASEB (0.0 km -> 3.8 km)", 30s))
        << hub.process->out();

    // The operator's views.
    const auto status = http_get(hub.http, "/status");
    EXPECT_NE(status.find("\"kind\":\"nearest\""), std::string::npos) << status;
    EXPECT_NE(status.find("\"peer\":\"" + rover->address() + "\",\"base\":\"BASEB\""), std::string::npos) << status;
    const auto metrics = http_get(hub.http, "/metrics");
    EXPECT_NE(metrics.find("tarnvale_nearest_rovers{mountpoint=\"NEAR\",base=\"BASEB\"} 1"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("tarnvale_nearest_switches_total{mountpoint=\"NEAR\"} 3"), std::string::npos) << metrics;

    // Its usage record names the bases it was served, each once, in the order first served.
    rover.reset();
    const auto bases = "\"bases\":[\"BASEA\",\"BASEB\"]";
    EXPECT_TRUE(wait_until(30s, [&] { return read_text(usage_file).find(bases) != std::string::npos; })) << read_text(usage_file);
}

TEST(Nearest, ServesNtrip2AndStr2strRoversAndDerivedMembers) {
    NearestHub hub({{"TVL_DERIVED_MOUNTPOINTS", "BASEA-4=BASEA msm4"}, {"TVL_NEAREST_MOUNTPOINTS", "NEAR=BASE*; NEAR4=*-4"}});
    ASSERT_TRUE(hub.ready()) << hub.process->out() << hub.process->err();
    Station a(hub.port, "BASEA", 47.0, 8.0, at_a);
    Station b(hub.port, "BASEB", 47.0, 8.05, at_b);
    ASSERT_TRUE(hub.members_known(3)) << http_get(hub.http, "/status");

    // NTRIP 2.0 with its position in the request: chunked, the base's position in the first chunk.
    auto ntrip2 = connect_to(hub.port);
    ASSERT_TRUE(ntrip2);
    auto sentence = gga(47.0, 8.049);
    sentence.resize(sentence.size() - 2);  // a header's value has no line end of its own
    ntrip2->send("GET /NEAR HTTP/1.1\r\nNtrip-Version: Ntrip/2.0\r\nNtrip-GGA: " + sentence + "\r\n" +
                 basic_auth("admin", "pw") + "\r\n");
    ASSERT_TRUE(ntrip2->read_until("\r\n\r\n")) << hub.process->out();
    EXPECT_TRUE(hub.process->wait_for_line("Rover " + ntrip2->address() + " of NEAR: BASEB (0.1 km)")) << hub.process->out();
    const auto size_line = ntrip2->read_until("\r\n");
    ASSERT_TRUE(size_line);
    const auto chunk = ntrip2->read(std::stoul(*size_line, nullptr, 16));
    ASSERT_GE(chunk.size(), 6u);
    EXPECT_EQ(rtcm::message_number({reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()}), 1005);

    // A rover of the derived members gets the derived stream.
    auto derived = rover_of(hub.port, "NEAR4");
    ASSERT_TRUE(derived);
    derived->send(gga(47.0, 8.05));
    EXPECT_TRUE(hub.process->wait_for_line("Rover " + derived->address() + " of NEAR4: BASEA-4 (3.8 km)")) << hub.process->out();

    // str2str sends its position as rovers do.
    TempDir dir;
    Process str2str({}, {"-in", fmt::format("ntrip://admin:pw@127.0.0.1:{}/NEAR", hub.port), "-n", "1000", "-p", "47.0", "8.0",
                         "100", "-out", "file://" + (dir.path() / "str2str-near").string()},
                    find_program("str2str"));
    EXPECT_TRUE(hub.process->wait_for_line("of NEAR: BASEA (0.0 km)", 20s)) << hub.process->out() << str2str.err();

    // No uploads to a nearest name; its record asks for the rover's position.
    EXPECT_FALSE(upload(hub.port, "NEAR", "pw"));
    auto table = connect_to(hub.port);
    ASSERT_TRUE(table);
    table->send("GET / HTTP/1.0\r\n\r\n");
    const auto body = table->read_to_end(10s);
    ASSERT_TRUE(body);
    // At the average of its live members' positions.
    const auto record = body->find("STR;NEAR;NEAR;RTCM 3;;0;;;;47.00;8.0");
    ASSERT_NE(record, std::string::npos) << *body;
    const auto line = body->substr(record, body->find("\r\n", record) - record);
    EXPECT_TRUE(line.ends_with(";1;0;tarnvale;none;B;N;0;")) << line;
}

// A rover that never reports a position and one with no base within reach are closed after 30 s,
// each with its line; a rover over TLS is served like any other.
TEST(Nearest, ClosesRoversWithNothingToGetAndServesTls) {
    Certificates certificates;
    const auto tls_port = std::to_string(free_tcp_port());
    NearestHub hub({{"TVL_TLS_PORT", tls_port},
                    {"TVL_TLS_CERT", certificates.path("server.pem")},
                    {"TVL_TLS_KEY", certificates.path("server.key")}});
    ASSERT_TRUE(hub.ready()) << hub.process->out() << hub.process->err();
    ASSERT_TRUE(hub.process->wait_for_line("TLS Server listening on")) << hub.process->out();
    Station a(hub.port, "BASEA", 47.0, 8.0, at_a);
    ASSERT_TRUE(hub.members_known(1)) << http_get(hub.http, "/status");

    auto silent = rover_of(hub.port, "NEAR");
    auto far = rover_of(hub.port, "NEAR");
    ASSERT_TRUE(silent && far);
    far->send(gga(48.0, 8.0));  // 111 km north

    auto sentence = gga(47.0, 8.01);
    sentence.resize(sentence.size() - 2);
    Process curl({}, {"--silent", "--no-buffer", "--cacert", certificates.path("ca.pem"), "--user", "admin:pw", "--header",
                      "Ntrip-Version: Ntrip/2.0", "--header", "Ntrip-GGA: " + sentence,
                      fmt::format("https://127.0.0.1:{}/NEAR", tls_port)},
                 find_program("curl"));
    EXPECT_TRUE(hub.process->wait_for_line(" of NEAR: BASEA (0.8 km)", 20s)) << hub.process->out() << curl.err();

    EXPECT_TRUE(hub.process->wait_for_line("Rover " + silent->address() + " of NEAR closed: sent no position", 60s))
        << hub.process->out();
    EXPECT_TRUE(hub.process->wait_for_line("Rover " + far->address() + " of NEAR closed: no base within 50 km", 60s))
        << hub.process->out();
    EXPECT_TRUE(silent->read_to_end(10s)) << "the connection ends";
}

}  // namespace
}  // namespace tarnvale::test

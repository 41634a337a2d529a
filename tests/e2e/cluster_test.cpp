// The cluster of scripts/cluster, whole: a station uploads to the origin, rovers come in through
// HAProxy to the edges that relay it, an edge dies and another is added.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hub_client.hpp"
#include "rtcm/rtcm.hpp"
#include "support/captures.hpp"
#include "support/frames.hpp"
#include "support/process.hpp"

namespace tarnvale::test {
namespace {

const std::string password = "cluster pa55:word";  // needs escaping in the relay's URL
constexpr std::size_t rover_count = 300;

// The first of `count` consecutive ports that all could be bound on every address a moment ago.
unsigned short free_port_range(int count) {
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> first(20000, 30000);
    const auto bindable = [](int port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<unsigned short>(port));
        const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return ok;
    };
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int base = first(random);
        bool all = true;
        for (int p = base; all && p < base + count; ++p) all = bindable(p);
        if (all) return static_cast<unsigned short>(base);
    }
    throw std::runtime_error("no free port range");
}

// The forwarded frames of a real capture, one by one, and their bytes as a rover gets them.
struct Capture {
    Bytes bytes;
    std::vector<Bytes> frames;
    std::string forwarded;
};

Capture load_capture(const CaptureFacts& facts) {
    const auto bytes = read_capture(facts.name);
    if (!bytes) throw std::runtime_error("capture missing");
    Capture capture{*bytes, {}, {}};
    rtcm::FrameScanner scanner;
    scanner.append(capture.bytes);
    while (auto frame = scanner.next()) {
        capture.frames.emplace_back(frame->begin(), frame->end());
        const auto type = rtcm::message_number(*frame);
        if (type == 1005 || type == 1006 || type == 1033 || type == 1042 || (type >= 1121 && type <= 1127))
            capture.forwarded.append(frame->begin(), frame->end());
    }
    return capture;
}

class Cluster {
public:
    Cluster() : base_(free_port_range(1 + 3 * 9)) {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarnvale-cluster-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        if (run("start") != 0) throw std::runtime_error("the cluster did not start:\n" + logs());
    }
    ~Cluster() {
        run("stop");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    int run(const std::string& command) {
        const char* path = std::getenv("PATH");
        Process script({{"PATH", path ? path : ""},
                        {"TARNVALE", TARNVALE_BINARY},
                        {"CLUSTER_PORT_BASE", std::to_string(base_)},
                        {"TVL_AUTH_PASSWORD", password},
                        {"TVL_MAX_SIZE", "65536"},
                        {"TVL_LOG", "info"},
                        {"NO_COLOR", "1"}},
                       {command, dir_.string()}, TARNVALE_SOURCE_DIR "/scripts/cluster");
        const auto status = script.wait_exit(60s);
        if (status != 0) ADD_FAILURE() << "scripts/cluster " << command << ":\n" << script.out() << script.err();
        return status.value_or(-1);
    }

    // A port that cluster.env names ("EDGE1_HTTP"); 0 when it names none. Read afresh: add-edge adds lines.
    unsigned short port(const std::string& name) const {
        std::ifstream env(dir_ / "cluster.env");
        for (std::string line; std::getline(env, line);)
            if (line.starts_with(name + "="))
                return static_cast<unsigned short>(std::stoi(line.substr(line.rfind(':') + 1)));
        return 0;
    }

    pid_t pid(const std::string& hub) {
        std::ifstream file(dir_ / (hub + ".pid"));
        pid_t pid = -1;
        file >> pid;
        return pid;
    }

    // The hub's GET /sources, its body only; empty when it does not answer.
    std::string sources(const std::string& hub) const {
        auto client = connect_to(port(hub + "_HTTP"));
        if (!client) return {};
        client->send("GET /sources HTTP/1.0\r\nConnection: close\r\n\r\n");
        const auto reply = client->read_to_end(5s);
        if (!reply || reply->find("\r\n\r\n") == std::string::npos) return {};
        return reply->substr(reply->find("\r\n\r\n") + 4);
    }

    // The subscribers of `mount` that the hub's GET /sources counts.
    unsigned subscribers(const std::string& hub, const std::string& mount) const {
        const auto listing = nlohmann::json::parse(sources(hub), nullptr, false);
        if (!listing.is_array()) return 0;
        for (const auto& source : listing)
            if (source.value("mountpoint", "") == mount) return source.value("subscribers", 0u);
        return 0;
    }

    // What every process wrote, each cut at `limit` bytes.
    std::string logs(std::size_t limit = 4000) const {
        std::string out;
        for (const auto& entry : std::filesystem::directory_iterator(dir_))
            if (entry.path().extension() == ".log") {
                std::ifstream file(entry.path());
                out += "--- " + entry.path().filename().string() + "\n" +
                       std::string(std::istreambuf_iterator<char>(file), {}).substr(0, limit);
            }
        return out;
    }

private:
    const unsigned short base_;
    std::filesystem::path dir_;
};

TEST(Cluster, EdgesRelayTheOriginToRoversBehindHaproxyThroughAFailureAndAGrowth) {
    const auto& facts = *std::ranges::find_if(
        capture_inventory(), [](const auto& f) { return f.name == std::string_view("ntrip-msm7-plain.rtcm3"); });
    const auto capture = load_capture(facts);
    ASSERT_EQ(capture.forwarded.size(), facts.forwarded_bytes);

    Cluster cluster;
    const auto entry = cluster.port("ENTRY");
    auto station = upload(cluster.port("ORIGIN_CASTER"), "CAP", password);
    ASSERT_TRUE(station) << cluster.logs();

    std::vector<Connection> rovers;
    for (std::size_t i = 0; i < rover_count; ++i) {
        auto rover = download(entry, "CAP", password);
        ASSERT_TRUE(rover) << "rover " << i << "\n" << cluster.logs();
        rovers.push_back(std::move(*rover));
    }
    // Each edge pulls the origin once for all of its rovers, and least connections spreads them.
    ASSERT_TRUE(wait_until(30s, [&] { return cluster.subscribers("ORIGIN", "CAP") == 3; })) << cluster.logs();
    for (const auto* edge : {"EDGE1", "EDGE2", "EDGE3"}) EXPECT_GE(cluster.subscribers(edge, "CAP"), 90u) << edge << " " << cluster.sources(edge);

    // The station sends ten times as fast as recorded, which leaves no epoch stale; every rover
    // gets every forwarded frame, in order.
    send_paced(capture.bytes, 10, [&](std::string_view piece) { station->send(piece); });
    for (std::size_t i = 0; i < rovers.size(); ++i)
        ASSERT_EQ(rovers[i].read(capture.forwarded.size(), 30s), capture.forwarded) << "rover " << i;

    // An edge dies (while the station pauses, so that a rover still served reads nothing); its
    // rovers reconnect through HAProxy and the others serve them at once.
    const auto orphaned = cluster.subscribers("EDGE2", "CAP");
    ASSERT_GT(orphaned, 0u);
    ASSERT_EQ(::kill(cluster.pid("edge2"), SIGKILL), 0);
    std::vector<std::size_t> cut_off;
    ASSERT_TRUE(wait_until(10s, [&] {
        for (std::size_t i = 0; i < rovers.size(); ++i)
            if (std::ranges::find(cut_off, i) == cut_off.end() && rovers[i].wait_closed(5ms)) cut_off.push_back(i);
        return cut_off.size() >= orphaned;
    })) << cut_off.size() << " of " << orphaned << " rovers saw their edge go";

    // From now on the station keeps sending, as a live one does.
    std::atomic<bool> live{true};
    std::thread sender([&] {
        for (int i = 0; live && i < 3000; ++i) {
            station->send(text_of(capture.frames[static_cast<std::size_t>(i) % capture.frames.size()]));
            std::this_thread::sleep_for(20ms);
        }
    });
    struct Stop {
        std::atomic<bool>& live;
        std::thread& sender;
        ~Stop() {
            live = false;
            sender.join();
        }
    } stop{live, sender};

    for (const auto i : cut_off) {
        auto rover = download(entry, "CAP", password);
        ASSERT_TRUE(rover) << "rover " << i << " was not taken back";
        EXPECT_EQ(rover->read(1, 5s).size(), 1u) << "rover " << i << " got no data within 5 s of reconnecting";
        rovers[i] = std::move(*rover);
    }

    // An edge added later takes the new rovers: it has the fewest connections.
    ASSERT_EQ(cluster.run("add-edge"), 0);
    std::vector<Connection> newcomers;
    ASSERT_TRUE(wait_until(15s, [&] {
        if (newcomers.size() >= 100) return false;
        if (auto rover = download(entry, "CAP", password)) newcomers.push_back(std::move(*rover));
        return cluster.subscribers("EDGE4", "CAP") > 0;
    })) << cluster.logs();
    const auto before = cluster.subscribers("EDGE4", "CAP");
    for (int i = 0; i < 20; ++i) {
        auto rover = download(entry, "CAP", password);
        ASSERT_TRUE(rover);
        newcomers.push_back(std::move(*rover));
    }
    EXPECT_EQ(cluster.subscribers("EDGE4", "CAP"), before + 20);
    EXPECT_EQ(newcomers.back().read(1, 15s).size(), 1u) << "the new edge relays nothing\n" << cluster.logs();

    const auto everything = cluster.logs(std::string::npos);
    EXPECT_NE(everything.find("Relaying CAP from 127.0.0.2:"), std::string::npos);
    EXPECT_EQ(everything.find("pa55"), std::string::npos) << "a password in a log";
}

}  // namespace
}  // namespace tarnvale::test

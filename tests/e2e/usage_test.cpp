// The usage record as an operator reads it: a line for every role taken and every refusal, never
// a password, and a file that the real logrotate rotates while rovers stream.
#include <signal.h>

#include <fstream>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "access/fixtures.hpp"
#include "e2e/connect_from.hpp"
#include "e2e/hub_client.hpp"
#include "support/frames.hpp"
#include "support/process.hpp"
#include "support/programs.hpp"
#include "support/tools.hpp"

namespace tarnvale::test {
namespace {

using access::test::correct_horse_hash;

std::vector<nlohmann::json> records_in(const std::filesystem::path& file) {
    std::vector<nlohmann::json> records;
    std::istringstream text(read_text(file));
    for (std::string line; std::getline(text, line);) records.push_back(nlohmann::json::parse(line));
    return records;
}

// The first record whose `ended` is `ended`, or null.
nlohmann::json ended_with(const std::vector<nlohmann::json>& records, const std::string& ended) {
    for (const auto& record : records)
        if (record["ended"] == ended) return record;
    return nullptr;
}

class Usage : public ::testing::Test {
protected:
    Process& start(const std::string& accounts, const std::map<std::string, std::string>& settings = {}) {
        std::ofstream(dir_.path() / "accounts") << accounts;
        env_ = base_env();
        env_["TVL_LOG"] = "info";
        env_["TVL_ACCOUNTS_FILE"] = (dir_.path() / "accounts").string();
        env_["TVL_USAGE_LOG"] = usage_file().string();
        for (const auto& [name, value] : settings) env_[name] = value;
        hub_.emplace(env_);
        EXPECT_TRUE(hub_->wait_for_line("HTTP Server listening")) << hub_->err();
        EXPECT_TRUE(hub_->wait_for_line("TCP Server listening"));
        return *hub_;
    }
    std::filesystem::path usage_file() const { return dir_.path() / "usage.log"; }
    unsigned short caster() { return static_cast<unsigned short>(std::stoi(env_["TVL_TCP_PORT"])); }

    // Sends `request` from `address` and reads until the caster answers or closes.
    void ask(const char* address, const std::string& request) {
        auto client = connect_from(address, caster());
        if (!request.empty()) client.send(request);
        client.read_until("\r\n\r\n", 10s);
    }

    TempDir dir_;
    std::map<std::string, std::string> env_;
    std::optional<Process> hub_;
};

std::string rover_request(const std::string& user, const std::string& password, const char* version = "1.0") {
    const bool ntrip2 = std::string_view(version) == "2.0";
    return fmt::format("GET /BASE HTTP/1.{}\r\nUser-Agent: NTRIP RoverKit/2.1\r\n{}{}\r\n", ntrip2 ? 1 : 0,
                       ntrip2 ? "Ntrip-Version: Ntrip/2.0\r\n" : "", basic_auth(user, password));
}

// A rover that cannot connect is explained by one line, whatever the reason, and no line holds a
// password or a hash.
TEST_F(Usage, EveryRefusalHasALineThatSaysWhy) {
    std::ofstream(dir_.path() / "bans") << "127.0.0.64/26\n";
    start(fmt::format("solo:{0}::*:max_connections=1\ntrial:{0}::*:expires=2000-01-01\nstation:{0}:BASE:\n",
                      correct_horse_hash),
          {{"TVL_BANS_FILE", (dir_.path() / "bans").string()}, {"TVL_MAX_CONNECTIONS_PER_ADDRESS", "3"}});
    auto held = connect_from("127.0.0.1", caster());
    held.send(rover_request("solo", "correct horse"));
    ASSERT_TRUE(held.read_until("\r\n\r\n"));

    ask("127.0.0.1", rover_request("solo", "correct horse", "2.0"));                      // limit
    ask("127.0.0.1", rover_request("trial", "correct horse"));                            // expired
    ask("127.0.0.1", rover_request("solo", "wrong-pass"));                                // wrong_credentials
    ask("127.0.0.1", rover_request("station", "correct horse"));                          // no_right
    ask("127.0.0.1", "GET /BASE HTTP/1.0\r\nUser-Agent: NTRIP RoverKit/2.1\r\n\r\n");  // no_credentials
    ask("127.0.0.1", "GET /BASE HTTP/1.0\r\nAuthorization: Bearer wrong-pass\r\n\r\n");  // malformed
    ask("127.0.0.70", rover_request("solo", "correct horse"));                            // banned
    {
        // Closed at once by this caster, whose places go only once the connection has ended,
        // connections of the test keep a spare place at 127.0.0.1; these three fill 127.0.0.2.
        auto first = connect_from("127.0.0.2", caster()), second = connect_from("127.0.0.2", caster()),
             third = connect_from("127.0.0.2", caster());
        ask("127.0.0.2", rover_request("solo", "correct horse"));  // address_limit
    }

    const struct {
        const char* ended;
        const char* account;
        const char* mountpoint;
        const char* agent;
        const char* ntrip_version;
        const char* address;
    } cases[] = {
        {"limit", "solo", "BASE", "NTRIP RoverKit/2.1", "2.0", "127.0.0.1"},
        {"expired", "trial", "BASE", "NTRIP RoverKit/2.1", "1.0", "127.0.0.1"},
        {"wrong_credentials", "solo", "BASE", "NTRIP RoverKit/2.1", "1.0", "127.0.0.1"},
        {"no_right", "station", "BASE", "NTRIP RoverKit/2.1", "1.0", "127.0.0.1"},
        {"no_credentials", "", "BASE", "NTRIP RoverKit/2.1", "1.0", "127.0.0.1"},
        {"malformed", "", "BASE", "", "1.0", "127.0.0.1"},
        // Closed at accept: nothing of the request is read.
        {"banned", "", "", "", "", "127.0.0.70"},
        {"address_limit", "", "", "", "", "127.0.0.2"},
    };
    std::vector<nlohmann::json> records;
    ASSERT_TRUE(wait_until(30s, [&] {
        records = records_in(usage_file());
        return std::ranges::all_of(cases, [&](const auto& c) { return !ended_with(records, c.ended).is_null(); });
    })) << read_text(usage_file());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ended);
        const auto record = ended_with(records, c.ended);
        EXPECT_EQ(record["role"], "refused");
        EXPECT_EQ(record["account"], c.account);
        EXPECT_EQ(record["mountpoint"], c.mountpoint);
        EXPECT_EQ(record["agent"], c.agent);
        EXPECT_EQ(record["ntrip_version"], std::string(c.ntrip_version));
        EXPECT_TRUE(record["peer"].get<std::string>().starts_with(std::string(c.address) + ":")) << record["peer"];
        EXPECT_EQ(record["tls"], false);
        EXPECT_LE(record["start"].get<std::int64_t>(), record["end"].get<std::int64_t>());
    }
    const auto text = read_text(usage_file());
    for (const std::string secret : {std::string("correct horse"), std::string("wrong-pass"), std::string(correct_horse_hash.substr(40))})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    for (const auto& line : hub_->out_lines()) EXPECT_EQ(line.find("wrong-pass"), std::string::npos) << line;
}

// logrotate moves the file aside and signals the hub, which writes the next records to a new file;
// the rovers streaming meanwhile never notice, and their records tell what they got.
TEST_F(Usage, TheShippedLogrotateRulesRotateTheFileWhileRoversStream) {
    auto& hub = start("");
    auto station = upload(caster(), "BASE", "pw");
    ASSERT_TRUE(station);
    std::vector<Connection> rovers;
    for (int i = 0; i < 2; ++i) {
        auto rover = connect_from("127.0.0.1", caster());
        rover.send(rover_request("admin", "pw", "2.0"));
        ASSERT_TRUE(rover.read_until("\r\n\r\n"));
        rovers.push_back(std::move(rover));
    }
    ask("127.0.0.1", "GET / HTTP/1.0\r\nUser-Agent: NTRIP RoverKit/2.1\r\n\r\n");  // a sourcetable
    ASSERT_TRUE(wait_until(30s, [&] { return !ended_with(records_in(usage_file()), "client closed").is_null(); }));

    // The shipped rules with this test's file and process.
    auto rules = read_text(std::filesystem::path(TARNVALE_SOURCE_DIR) / "dist" / "logrotate");
    rules = std::regex_replace(rules, std::regex(R"(/var/log/tarnvale/usage\.log)"), usage_file().string());
    rules = std::regex_replace(rules, std::regex(R"(systemctl reload tarnvale[^\n]*)"), fmt::format("kill -HUP {}", hub.pid()));
    ASSERT_NE(rules.find("kill -HUP"), std::string::npos) << rules;
    std::ofstream(dir_.path() / "logrotate.conf") << rules;
    const auto frame = text_of(make_frame(1005, 19));
    station->send(frame);
    const auto rotated = run_command(fmt::format("timeout 60 logrotate -f -s '{}' '{}'", (dir_.path() / "state").string(),
                                                 (dir_.path() / "logrotate.conf").string()));
    ASSERT_EQ(rotated.status, 0) << rotated.output;
    ASSERT_TRUE(hub.wait_for_line("Reloaded: "));
    std::filesystem::path aside;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
        if (entry.path().filename().string().starts_with("usage.log-")) aside = entry.path();
    ASSERT_FALSE(aside.empty()) << "nothing rotated";
    EXPECT_EQ(records_in(aside).front()["role"], "sourcetable");

    // The rovers stream on; the first to leave is written to the new file.
    station->send(frame);
    for (auto& rover : rovers) EXPECT_TRUE(rover.read_until(frame.substr(frame.size() - 3))) << "a rover stopped";
    rovers.front().close();
    nlohmann::json left;
    ASSERT_TRUE(wait_until(30s, [&] {
        if (!std::filesystem::exists(usage_file())) return false;
        left = ended_with(records_in(usage_file()), "client closed");
        return !left.is_null();
    })) << read_text(usage_file());
    EXPECT_EQ(left["role"], "subscriber");
    EXPECT_EQ(left["mountpoint"], "BASE");
    EXPECT_EQ(left["account"], "admin");
    EXPECT_EQ(left["ntrip_version"], "2.0");
    EXPECT_EQ(left["agent"], "NTRIP RoverKit/2.1");
    EXPECT_GE(left["bytes_out"].get<std::uint64_t>(), 2 * frame.size());
    EXPECT_GT(left["end"].get<std::int64_t>(), left["start"].get<std::int64_t>() - 1);
}

}  // namespace
}  // namespace tarnvale::test

// A caster sold as a service: connections per account and per address and in all, accounts
// that expire, a bans file reloaded with SIGHUP, and the bans the caster decides on its own.
#include <signal.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "access/fixtures.hpp"
#include "e2e/connect_from.hpp"
#include "e2e/hub_client.hpp"
#include "support/frames.hpp"
#include "support/process.hpp"
#include "support/programs.hpp"

namespace tarnvale::test {
namespace {

using access::test::correct_horse_hash;

// Runs the real hub with small caps, expiry dates and ban lists, connects to it from several
// loopback addresses, and checks both what each client sees and what the hub reports. A test
// writes its files and calls start() first, because the port and status helpers read the
// environment that start() fills in. Refusals are checked twice: the client gets no accepted
// reply, and the matching counter in /status goes up. For a reload, the test rewrites a file,
// sends SIGHUP and waits for the log line before it connects again.
class CasterLimits : public ::testing::Test {
protected:
    // A hub with `accounts` as its accounts file and `settings` added, listening.
    Process& start(const std::string& accounts, const std::map<std::string, std::string>& settings = {}) {
        // The temporary stream closes at the end of this statement, so the accounts are on disk
        // before the hub starts.
        std::ofstream(path("accounts")) << accounts;
        env_ = base_env();
        env_["TVL_LOG"] = "info";
        env_["TVL_ACCOUNTS_FILE"] = path("accounts");
        // Applied last, so a test's setting replaces a default of the same name.
        for (const auto& [name, value] : settings) env_[name] = value;
        hub_.emplace(env_);
        EXPECT_TRUE(hub_->wait_for_line("HTTP Server listening")) << hub_->err();
        EXPECT_TRUE(hub_->wait_for_line("TCP Server listening"));
        return *hub_;
    }
    std::string path(const char* name) const { return (dir_.path() / name).string(); }
    unsigned short caster() { return static_cast<unsigned short>(std::stoi(env_["TVL_TCP_PORT"])); }

    nlohmann::json status() {
        return nlohmann::json::parse(http_get(static_cast<unsigned short>(std::stoi(env_["TVL_HTTP_PORT"])), "/status"));
    }
    // Counts add up over the hub's life, so a test expects 1, then 2 for the same reason. A reason
    // missing from the status reads as 0.
    std::uint64_t refused(const char* reason) {
        const auto counts = status()["refused_requests"];
        return counts.contains(reason) ? counts[reason].get<std::uint64_t>() : 0;
    }
    std::uint64_t connections(const char* role) {
        const auto counts = status()["connections"];
        return counts.contains(role) ? counts[role].get<std::uint64_t>() : 0;
    }

    // A download of BASE from `address`, or nothing when it was refused.
    std::optional<Connection> download_from(const char* address, const std::string& user, const std::string& password) {
        auto client = connect_from(address, caster());
        client.send("GET /BASE HTTP/1.0\r\nUser-Agent: NTRIP test\r\n" + basic_auth(user, password) + "\r\n");
        const auto reply = client.read_until("\r\n\r\n");
        if (!reply || !reply->starts_with("ICY 200 OK\r\n")) return std::nullopt;
        return client;
    }
    std::optional<Connection> rover(const std::string& user) { return download_from("127.0.0.1", user, "correct horse"); }

    // For example, account("solo", "max_connections=1") gives "solo:<hash>::*:max_connections=1"
    // and a newline; the hash matches the password that rover() sends.
    static std::string account(const std::string& name, const std::string& options) {
        return fmt::format("{}:{}::*:{}\n", name, correct_horse_hash, options);
    }

    // Declared before hub_, so it is destroyed after it and the hub's files outlast the process
    // object.
    TempDir dir_;
    std::map<std::string, std::string> env_;
    std::optional<Process> hub_;
};

TEST_F(CasterLimits, AccountsAreHeldToTheirConnectionsAndTheirLastDay) {
    start(account("solo", "max_connections=1") + account("pair", "max_connections=2") +
          account("trial", "expires=2000-01-01") + account("later", "expires=2999-12-31") +
          account("plain", ""));
    // Kept in a variable because the place is taken only while the connection is open.
    auto solo = rover("solo");
    ASSERT_TRUE(solo);
    EXPECT_FALSE(rover("solo"));
    EXPECT_EQ(refused("limit"), 1u);
    std::vector<Connection> held;
    for (int i = 0; i < 2; ++i) {
        auto pair = rover("pair");
        ASSERT_TRUE(pair) << i;
        // Moved out of the loop's scope; otherwise the first connection would close before the
        // second opens and the cap of 2 would not be reached.
        held.push_back(std::move(*pair));
    }
    EXPECT_FALSE(rover("pair"));
    EXPECT_EQ(refused("limit"), 2u);
    EXPECT_FALSE(rover("trial"));
    EXPECT_EQ(refused("expired"), 1u);
    // The returned connection is a temporary that closes at once, which is why "later" and "plain"
    // are absent from the count of 3 awaited below.
    EXPECT_TRUE(rover("later"));
    EXPECT_TRUE(rover("plain"));

    // The account's place is free again once its connection has gone: solo's and pair's two
    // are left, then pair's.
    ASSERT_TRUE(wait_until(30s, [&] { return connections("subscriber") == 3; }));
    solo.reset();
    ASSERT_TRUE(wait_until(30s, [&] { return connections("subscriber") == 2; }));
    EXPECT_TRUE(rover("solo"));

    // A reload applies a new cap: the open connections stay, a new one is refused.
    std::ofstream(path("accounts")) << account("pair", "max_connections=1");
    ::kill(hub_->pid(), SIGHUP);
    // The signal is handled in another process, so the new cap can be relied on only after this
    // line. Two "pair" connections are still open against a cap of 1.
    ASSERT_TRUE(hub_->wait_for_line("Reloaded: 1 accounts"));
    EXPECT_FALSE(rover("pair"));
}

TEST_F(CasterLimits, TheCasterAndEachAddressHoldTheirConnections) {
    auto& hub = start("", {{"TVL_MAX_CONNECTIONS", "3"}, {"TVL_MAX_CONNECTIONS_PER_ADDRESS", "2"}});
    EXPECT_TRUE(hub.wait_for_line("Caster connections at most 3"));
    std::vector<Connection> held;
    for (const char* address : {"127.0.0.2", "127.0.0.2"}) {
        auto client = download_from(address, "admin", "pw");
        ASSERT_TRUE(client) << address;
        held.push_back(std::move(*client));
    }
    // Only two of the caster's three places are taken here, so this refusal comes from the address
    // cap, as the counter confirms.
    EXPECT_FALSE(download_from("127.0.0.2", "admin", "pw"));
    EXPECT_EQ(refused("address_limit"), 1u);
    // Takes the third and last place, and must stay open for the next connection to find the
    // caster full.
    auto third = download_from("127.0.0.3", "admin", "pw");
    ASSERT_TRUE(third);
    // Full: closed at accept, nothing read.
    auto beyond = connect_from("127.0.0.4", caster());
    EXPECT_EQ(beyond.read_to_end(), "");
    EXPECT_EQ(refused("full"), 1u);
}

TEST(CasterLimitsDefault, TheCasterTakesWhatTheDescriptorsAllow) {
    auto env = base_env();
    env["TVL_LOG"] = "info";
    // With 4096 descriptors the expected cap is 3008, which leaves a reserve of 1088.
    Process hub(env, {}, TARNVALE_BINARY, Limits{.open_files = 4096});
    const auto line = hub.wait_for_line("Caster connections at most");
    ASSERT_TRUE(line) << hub.out();
    EXPECT_NE(line->find("at most 3008 (the descriptor limit less a reserve"), std::string::npos) << *line;
}

TEST_F(CasterLimits, ABannedRangeIsClosedAtAcceptUntilTheBansFileChanges) {
    std::ofstream(path("bans")) << "# abusers\n127.0.0.64/26\n2001:db8::/32\n";
    start("", {{"TVL_BANS_FILE", path("bans")}});
    auto banned = connect_from("127.0.0.70", caster());
    EXPECT_EQ(banned.read_to_end(), "");  // closed without a byte read or written
    EXPECT_EQ(refused("banned"), 1u);
    EXPECT_TRUE(download_from("127.0.0.63", "admin", "pw"));

    // The range moves to .128 to .191, which frees .70 and takes in .130.
    std::ofstream(path("bans")) << "127.0.0.128/26\n";
    ::kill(hub_->pid(), SIGHUP);
    ASSERT_TRUE(hub_->wait_for_line("Reloaded: 0 accounts from the accounts file, 1 bans from the bans file"));
    EXPECT_TRUE(download_from("127.0.0.70", "admin", "pw"));

    // A bad line is named, and the list in use stays.
    std::ofstream(path("bans")) << "127.0.0.128/26\n\n127.0.0.300\n";
    ::kill(hub_->pid(), SIGHUP);
    const auto failed = hub_->wait_for_line("Reload failed");
    ASSERT_TRUE(failed);
    EXPECT_NE(failed->find("line 3: not an IP address or CIDR range"), std::string::npos) << *failed;
    // Still refused, so the failed reload did not empty the list.
    EXPECT_FALSE(download_from("127.0.0.130", "admin", "pw"));
}

TEST(CasterLimitsStart, ABadBansFileStopsTheStartNamingTheLine) {
    TempDir dir;
    // A host name is not accepted as a ban. Unlike a failed reload, which leaves the hub running,
    // this ends the process with exit code 1.
    std::ofstream(dir.path() / "bans") << "192.0.2.0/24\nexample.com\n";
    auto env = base_env();
    env["TVL_BANS_FILE"] = (dir.path() / "bans").string();
    Process hub(env);
    EXPECT_EQ(hub.wait_exit(), 1);
    EXPECT_NE(hub.err().find("line 2: not an IP address or CIDR range"), std::string::npos) << hub.err();
}

TEST_F(CasterLimits, AStationThatSendsNothingValidIsBannedFromUploadingAndAScannerFromConnecting) {
    start("");
    // Three uploads that end without a valid frame.
    for (int i = 0; i < 3; ++i) {
        auto station = connect_from("127.0.0.5", caster());
        station.send("POST /BASE HTTP/1.1\r\n" + basic_auth("admin", "pw") + "\r\n");
        // Waits for the reply head so that the garbage is sent as upload data; the station then
        // closes at the end of each pass.
        ASSERT_TRUE(station.read_until("\r\n\r\n")) << i;
        station.send("garbage, not a frame");
    }
    ASSERT_TRUE(hub_->wait_for_line("Banning 127.0.0.5 from uploading until "));
    auto station = connect_from("127.0.0.5", caster());
    station.send("POST /BASE HTTP/1.1\r\n" + basic_auth("admin", "pw") + "\r\n");
    // The connection itself is made, but the upload request gets no reply head.
    EXPECT_FALSE(station.read_until("\r\n\r\n"));
    EXPECT_GE(refused("banned"), 1u);
    EXPECT_TRUE(download_from("127.0.0.5", "admin", "pw")) << "it may still download";
    // Another address uploads as before.
    auto other = connect_from("127.0.0.6", caster());
    other.send("POST /BASE HTTP/1.1\r\n" + basic_auth("admin", "pw") + "\r\n");
    EXPECT_TRUE(other.read_until("\r\n\r\n"));

    // Sixty-one refusals within a minute: closed at accept from then on.
    for (int i = 0; i < 61; ++i) {
        auto scanner = connect_from("127.0.0.7", caster());
        scanner.send("GET /BASE HTTP/1.0\r\n\r\n");  // no credentials
        // Reads until the hub closes, so each refusal is complete before the next attempt.
        scanner.read_to_end();
    }
    ASSERT_TRUE(hub_->wait_for_line("Banning 127.0.0.7 until "));
    EXPECT_EQ(connect_from("127.0.0.7", caster()).read_to_end(), "");
    const auto banned = status()["banned"];
    std::set<std::pair<std::string, std::string>> listed;
    for (const auto& ban : banned) listed.emplace(ban["address"], ban["what"]);
    EXPECT_EQ(listed, (std::set<std::pair<std::string, std::string>>{{"127.0.0.5", "uploads"}, {"127.0.0.7", "connections"}}))
        << banned.dump();
}

}  // namespace
}  // namespace tarnvale::test

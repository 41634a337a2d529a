// Access settings and signals as an operator meets them: start-up errors, SIGHUP reloads,
// SIGTERM and SIGINT stops.
#include <signal.h>

#include <fstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "access/fixtures.hpp"
#include "e2e/connect_from.hpp"
#include "e2e/hub_client.hpp"
#include "support/broker.hpp"
#include "support/certificates.hpp"
#include "support/frames.hpp"
#include "support/loopback.hpp"
#include "support/process.hpp"

namespace tarnvale::test {
namespace {

using access::test::correct_horse_hash;
using testing::HasSubstr;
using testing::Not;

// Replaces what the file held. The temporary stream is closed at the end of the statement, so the
// text is in the file before a caller sends SIGHUP or starts a hub.
void write_file(const std::filesystem::path& file, const std::string& text) { std::ofstream(file) << text; }

// Accounts made here share one hash, so "correct horse" logs in to each of them. The line brings
// its own newline, so calls can be joined: ("rovers", "", "*") gives "rovers:<hash>::*", with no
// upload right and downloads of "*".
std::string account_line(const std::string& name, const std::string& upload, const std::string& download) {
    return fmt::format("{}:{}:{}:{}\n", name, correct_horse_hash, upload, download);
}

// The part of the hash no other text has in common with it.
const std::string hash_digest(correct_horse_hash.substr(correct_horse_hash.rfind('$') + 1));

// Takes the map by plain reference because operator[] is not const. A name that is not in it is
// added with an empty value, on which std::stoi throws.
unsigned short port_of(std::map<std::string, std::string>& env, const char* name) {
    return static_cast<unsigned short>(std::stoi(env[name]));
}

// The last CRLF is the empty line that ends the header, so basic_auth has to end its own line.
// Sent as HTTP/1.0 without an Ntrip-Version, a granted request is answered with "ICY 200 OK".
std::string download_request(const std::string& mount, const std::string& user, const std::string& password) {
    return "GET /" + mount + " HTTP/1.0\r\n" + basic_auth(user, password) + "\r\n";
}

class AccessProcess : public ::testing::Test {
protected:
    // One set of certificates serves the whole suite; the tests take nothing but paths from it.
    // The accounts files live in dir_, which is new for each test because gtest builds a fixture
    // object per test.
    static void SetUpTestSuite() { certificates_ = new Certificates; }
    static void TearDownTestSuite() { delete certificates_; }
    static std::string certificate(const char* name) { return certificates_->path(name); }

    std::string path(const char* name) const { return (dir_.path() / name).string(); }

    // A hub with the accounts file `accounts`, listening.
    Process& start(const std::string& accounts) {
        // The file has to exist before the process does: a hub whose accounts file cannot be read
        // ends with an error instead of listening.
        write_file(path("accounts"), accounts);
        env_ = base_env();
        env_["TVL_LOG"] = "info";
        env_["TVL_ACCOUNTS_FILE"] = path("accounts");
        process_.emplace(env_);
        // Waits for both servers, since the tests connect to the caster and refused() asks the
        // HTTP port. These are EXPECTs because the fatal ASSERTs return without a value, which a
        // function returning a reference cannot do.
        EXPECT_TRUE(process_->wait_for_line("HTTP Server listening")) << process_->err();
        EXPECT_TRUE(process_->wait_for_line("TCP Server listening"));
        return *process_;
    }
    unsigned short caster() { return port_of(env_, "TVL_TCP_PORT"); }
    // Requests the caster refused for `reason`, from /status.
    std::uint64_t refused(const char* reason) {
        // With exceptions turned off, a body that is not JSON gives a discarded value, read as 0
        // here. A poll through wait_until then tries again instead of ending the test with an
        // exception.
        const auto status = nlohmann::json::parse(http_get(port_of(env_, "TVL_HTTP_PORT"), "/status"), nullptr, false);
        if (status.is_discarded()) return 0;
        // A reason that is not among the counters reads as 0. The type of that default also makes
        // value() return 64 bits.
        return status["refused_requests"].value(reason, std::uint64_t{0});
    }

    std::map<std::string, std::string> env_;
    std::optional<Process> process_;

    static inline Certificates* certificates_ = nullptr;
    TempDir dir_;
};

TEST_F(AccessProcess, UnusableSettingsStopTheStartWithOneLine) {
    write_file(path("malformed"), "# stations\n" + account_line("station1", "BASE1", "") + "rovers:" +
                                      std::string(correct_horse_hash) + "\n");
    write_file(path("twice"), account_line("rovers", "", "*") + "\n" + account_line("rovers", "", "BASE1"));
    // Carries the same digest as the usable hash, so a message that quoted the refused hash in
    // full would fail the check for hash_digest below.
    write_file(path("unknown hash"), "rovers:$argon2i$v=19$m=8,t=1,p=1$c2FsdHNhbHRzYWx0$" + hash_digest + "::*\n");
    // A free port keeps a port in use from being the reason for the failure. The cases can share
    // it because their processes run one after the other.
    const std::string tls_port = std::to_string(free_tcp_port());
    const struct {
        const char* name;
        std::map<std::string, std::string> vars;
        std::string error;
    } cases[] = {
        {"no accounts file", {{"TVL_ACCOUNTS_FILE", path("none")}},
         fmt::format("the accounts file \"{}\": cannot be read: No such file or directory", path("none"))},
        {"malformed line", {{"TVL_ACCOUNTS_FILE", path("malformed")}}, "line 3: not name:hash:upload:download"},
        {"name twice", {{"TVL_ACCOUNTS_FILE", path("twice")}}, "lines 1 and 3 name the same account"},
        {"unknown hash", {{"TVL_ACCOUNTS_FILE", path("unknown hash")}}, "line 1: the password hash: "},
        {"TLS without key", {{"TVL_TLS_PORT", tls_port}, {"TVL_TLS_CERT", certificate("server.pem")}},
         "TVL_TLS_PORT needs TVL_TLS_CERT and TVL_TLS_KEY"},
        {"certificate missing",
         {{"TVL_TLS_PORT", tls_port}, {"TVL_TLS_CERT", path("none")}, {"TVL_TLS_KEY", certificate("server.key")}},
         "the TLS certificate cannot be read: No such file or directory"},
        {"key of another certificate",
         {{"TVL_TLS_PORT", tls_port}, {"TVL_TLS_CERT", certificate("server.pem")}, {"TVL_TLS_KEY", certificate("other.key")}},
         "the TLS key does not match the certificate"},
        {"encrypted key",
         {{"TVL_TLS_PORT", tls_port}, {"TVL_TLS_CERT", certificate("server.pem")},
          {"TVL_TLS_KEY", certificate("encrypted.key")}},
         "the TLS key is not an unencrypted PEM private key"},
        {"allow list", {{"TVL_UDP_ALLOW", "127.0.0.1, 10.0.0.0/33"}},
         "TVL_UDP_ALLOW: \"10.0.0.0/33\" is not an IP address or CIDR range"},
        {"bind address", {{"TVL_BIND_ADDRESS", "localhost"}}, "TVL_BIND_ADDRESS: \"localhost\" is not an IP address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto env = base_env();
        // The most talkative level, so that the search for the digest covers what the hub logs in
        // detail as well as the error itself.
        env["TVL_LOG"] = "trace";
        // insert leaves keys that are already there alone. A case can therefore add variables to
        // base_env but not replace one; that would need an assignment.
        env.insert(c.vars.begin(), c.vars.end());
        Process p(env);
        // The exit is awaited before the output is read, because the count of lines below means
        // something only when no more text can follow.
        EXPECT_EQ(p.wait_exit(), 1);
        EXPECT_THAT(p.err(), testing::StartsWith("Error: "));
        EXPECT_THAT(p.err(), HasSubstr(c.error));
        EXPECT_EQ(std::ranges::count(p.err(), '\n'), 1) << p.err();
        EXPECT_THAT(p.out() + p.err(), Not(HasSubstr(hash_digest)));
    }
}

TEST_F(AccessProcess, HangupReloadsAndABrokenFileKeepsTheOldOne) {
    write_file(path("accounts"), account_line("station1", "BASE1", ""));
    auto env = base_env();
    env["TVL_LOG"] = "info";
    env["TVL_ACCOUNTS_FILE"] = path("accounts");
    env["TVL_TLS_PORT"] = std::to_string(free_tcp_port());
    env["TVL_TLS_CERT"] = certificate("server.pem");
    env["TVL_TLS_KEY"] = certificate("server.key");
    Process p(env);
    ASSERT_TRUE(p.wait_for_line("HTTP Server listening")) << p.err();
    // The first two lines are compared by position, so the size is asserted before indexing. The
    // key's path is expected as ***, while the paths of the accounts file and the certificate are
    // shown.
    const auto lines = p.out_lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("Env { ")) << lines[0];
    EXPECT_EQ(lines[1], fmt::format("Access {{ accounts_file: \"{}\", tls_port: \"{}\", tls_cert: \"{}\", tls_key: ***, "
                                    "bind_address: \"0.0.0.0\", udp_allow: \"\" }}",
                                    path("accounts"), env["TVL_TLS_PORT"], certificate("server.pem")));

    // Three lines but two accounts: the comment between them must not be counted in the message
    // awaited below.
    write_file(path("accounts"), account_line("station1", "BASE1", "") + "# rovers\n" + account_line("rovers", "", "*"));
    ::kill(p.pid(), SIGHUP);
    // This wait also orders the steps. Were the file rewritten sooner, the first SIGHUP could read
    // the broken text, and the reload meant to succeed would fail.
    EXPECT_TRUE(p.wait_for_line("Reloaded: 2 accounts from the accounts file, the TLS certificate and key"));

    write_file(path("accounts"), account_line("station1", "BASE1", "") + "rovers:" + std::string(correct_horse_hash));
    ::kill(p.pid(), SIGHUP);
    const auto failed = p.wait_for_line("Reload failed");
    ASSERT_TRUE(failed) << p.out();
    EXPECT_THAT(*failed, HasSubstr(" ERROR tarnvale::access: Reload failed, the accounts and TLS key in use stay: "));
    EXPECT_THAT(*failed, HasSubstr("line 2: not name:hash:upload:download"));
    // An empty result means that the process had not ended after 100 ms, so a failed reload,
    // unlike a failed start, does not stop the hub.
    EXPECT_FALSE(p.wait_exit(100ms)) << "the hub goes on";
    p.kill();
    EXPECT_THAT(p.out() + p.err(), Not(HasSubstr(hash_digest)));
}

TEST_F(AccessProcess, AccountsDecideWhoUploadsAndDownloadsWhat) {
    // Differs from the rovers' "correct horse" because a SOURCE request carries a password and no
    // name. With one password for both accounts, it would not tell which of them is meant.
    const std::string station_password = "s1-secret";
    auto& p = start(fmt::format("station1:{}:BASE1:\n", access::hash_password(station_password, access::test::cheap)) +
                    account_line("rovers", "", "*"));

    auto station = upload(caster(), "BASE1", station_password, "station1");
    ASSERT_TRUE(station);
    auto rover = download(caster(), "BASE1", "correct horse", "rovers");
    ASSERT_TRUE(rover);
    auto admin = download(caster(), "BASE1", "pw");
    ASSERT_TRUE(admin) << "the settings' account keeps every right";
    // The first station is still connected to BASE1 here, so this also shows that a second source
    // is let in beside it.
    auto source = connect_to(caster());
    source->send("SOURCE " + station_password + " /BASE1\r\n\r\n");
    EXPECT_EQ(source->read_until("\r\n"), "ICY 200 OK\r\n") << "an NTRIP 1.0 station gives its account's password";

    // Refused requests stay silent and are closed at once (not at the 60 s request deadline);
    // they are counted by reason.
    const struct {
        const char* name;
        std::string request;
        const char* reason;
    } refusals[] = {
        {"a station on another mountpoint", "POST /BASE2 HTTP/1.1\r\n" + basic_auth("station1", station_password) + "\r\n", "no_right"},
        {"a rover uploading", "POST /BASE1 HTTP/1.1\r\n" + basic_auth("rovers", "correct horse") + "\r\n", "no_right"},
        {"a SOURCE password of no uploader there", "SOURCE " + station_password + " BASE2\r\n\r\n", "wrong_credentials"},
        {"a rover's wrong password", download_request("BASE1", "rovers", "correct horsE"), "wrong_credentials"},
    };
    // The reason tells how far a request got. station1 logs in but may not upload to BASE2, which
    // is no_right. A SOURCE request names nobody, so a password that fits no uploader of BASE2
    // counts as wrong_credentials, as does "correct horsE" with its one changed letter.
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        // The counters run on through the cases, so each case compares with the value before its
        // own request. The second no_right case, for example, expects 2, not 1.
        const auto before = refused(c.reason);
        auto client = connect_to(caster());
        client->send(c.request);
        // The 20 s leave room for a slow machine and still lie well below the 60 s deadline, so a
        // close seen here cannot be the deadline's.
        EXPECT_TRUE(client->wait_closed(20s));
        EXPECT_TRUE(wait_until(10s, [&] { return refused(c.reason) == before + 1; }));
    }

    // Sent after the refusals, and the first data either reader gets. Reading exactly its size
    // shows that both downloads lived through the refused requests and that nothing came before
    // the frame.
    const auto frame = text_of(make_frame(1005, 19));
    station->send(frame);
    EXPECT_EQ(rover->read(frame.size()), frame);
    EXPECT_EQ(admin->read(frame.size()), frame);
    EXPECT_THAT(p.out() + p.err(), Not(HasSubstr(hash_digest)));
}

TEST_F(AccessProcess, TenFailedLoginsThrottleOneAddressOnly) {
    auto& p = start(account_line("rovers", "", "*"));
    // Ten wrong passwords, "wrong 0" to "wrong 9", from one address. Waiting for each close makes
    // sure that the hub has dealt with one attempt before the next is made.
    for (int i = 0; i < 10; ++i) {
        auto client = connect_to(caster());
        client->send(download_request("BASE1", "rovers", "wrong " + std::to_string(i)));
        ASSERT_TRUE(client->wait_closed());
    }
    ASSERT_TRUE(p.wait_for_line("Refusing requests from 127.0.0.1 for 60 s: 10 failed logins within 60 s"));
    // The credentials are right, so the refusal can only come from the address. Waiting for the
    // log line first makes sure that the throttle is in force.
    EXPECT_FALSE(download(caster(), "BASE1", "correct horse", "rovers")) << "refused without a check";
    // Exactly one: the ten failed logins before it were not counted as throttled, just the good
    // login that followed them.
    EXPECT_EQ(refused("throttled"), 1u);

    auto elsewhere = connect_from("127.0.0.2", caster());
    elsewhere.send(download_request("BASE1", "rovers", "correct horse"));
    EXPECT_THAT(elsewhere.read_until("\r\n\r\n"), testing::Optional(testing::StartsWith("ICY 200 OK\r\n")));
    EXPECT_EQ(std::ranges::count_if(p.out_lines(), [](const std::string& l) { return l.find("Refusing requests") != std::string::npos; }),
              1)
        << "one line for the episode";
}

// Guesses from many addresses of one network: its new credentials cost no check for a while,
// while clients known before and other networks are served.
TEST_F(AccessProcess, FailedLoginsAcrossANetworkThrottleItsNewCredentialsOnly) {
    auto& p = start(account_line("rovers", "", "*") + account_line("other", "", "*"));
    // Has to log in before the guesses start, since what is tested is that credentials checked
    // earlier keep working once the network is throttled.
    auto known = connect_from("127.0.5.200", caster());
    known.send(download_request("BASE1", "rovers", "correct horse"));
    ASSERT_THAT(known.read_until("\r\n\r\n"), testing::Optional(testing::StartsWith("ICY 200 OK\r\n")));
    for (int i = 1; i <= 30; ++i) {
        auto guesser = connect_from(fmt::format("127.0.5.{}", i).c_str(), caster());
        guesser.send(download_request("BASE1", "guess" + std::to_string(i), "x"));
        ASSERT_TRUE(guesser.wait_closed(20s));
    }
    ASSERT_TRUE(p.wait_for_line("Refusing new credentials from 127.0.5.0/24 for 60 s: 30 failed logins within 60 s"));

    auto again = connect_from("127.0.5.200", caster());
    again.send(download_request("BASE1", "rovers", "correct horse"));
    EXPECT_THAT(again.read_until("\r\n\r\n"), testing::Optional(testing::StartsWith("ICY 200 OK\r\n")))
        << "a credential checked before needs no check";
    // New in both respects: neither this address nor the account "other" has logged in before. The
    // password is right, so the close comes from the throttle.
    auto fresh = connect_from("127.0.5.201", caster());
    fresh.send(download_request("BASE1", "other", "correct horse"));
    EXPECT_TRUE(fresh.wait_closed(20s));
    // A count of 1 stands for this request alone; the thirty guesses and the returning client must
    // not have added to it.
    EXPECT_TRUE(wait_until(10s, [&] { return refused("throttled") == 1; }));
    auto elsewhere = connect_from("127.0.6.1", caster());
    elsewhere.send(download_request("BASE1", "other", "correct horse"));
    EXPECT_THAT(elsewhere.read_until("\r\n\r\n"), testing::Optional(testing::StartsWith("ICY 200 OK\r\n")));
}

TEST_F(AccessProcess, AReloadEndsTheRolesWhoseRightWentAtOnce) {
    auto& p = start(account_line("station1", "BASE1", "") + account_line("rovers", "", "BASE1,BASE2"));
    auto station = upload(caster(), "BASE1", "correct horse", "station1");
    ASSERT_TRUE(station);
    auto rover = download(caster(), "BASE1", "correct horse", "rovers");
    ASSERT_TRUE(rover);
    // Uploads with the settings' account, which is not in the accounts file, so the reload below
    // leaves this stream a source.
    auto other_station = upload(caster(), "BASE2", "pw");
    ASSERT_TRUE(other_station);
    auto other = download(caster(), "BASE2", "correct horse", "rovers");
    ASSERT_TRUE(other);

    // Both streams are silent: the roles end without waiting for data.
    write_file(path("accounts"), account_line("rovers", "", "BASE2"));
    ::kill(p.pid(), SIGHUP);
    // The new file drops station1 altogether, while rovers stays and loses BASE1 only. The two
    // closed streams thus cover a missing account and a narrowed one.
    ASSERT_TRUE(p.wait_for_line("Reloaded: 1 accounts from the accounts file"));
    EXPECT_EQ(rover->read_to_end(), "");
    EXPECT_EQ(station->read_to_end(), "");
    EXPECT_TRUE(p.wait_for_line(fmt::format("Closing subscriber {} of BASE1: account \"rovers\" may no longer download it",
                                            rover->address())));
    EXPECT_TRUE(p.wait_for_line(fmt::format("Closing source {} at BASE1: account \"station1\" may no longer upload to it",
                                            station->address())));
    // The download of BASE2 belongs to the same account as the one just closed, so the reload must
    // judge each stream by its mountpoint, not end whatever the account has open.
    const auto frame = text_of(make_frame(1005, 19));
    other_station->send(frame);
    EXPECT_EQ(other->read(frame.size()), frame) << "its right stays";
}

TEST(Listen, TheIpv6WildcardServesBothFamilies) {
    auto env = base_env();
    env["TVL_LOG"] = "info,tarnvale::udp=debug";
    env["TVL_BIND_ADDRESS"] = "::";
    Process p(env);
    const auto port = [&](const char* name) { return static_cast<unsigned short>(std::stoi(env[name])); };
    // The address is printed without brackets, so "::" followed by ":" and the port reads as three
    // colons.
    ASSERT_TRUE(p.wait_for_line("HTTP Server listening on :::" + env["TVL_HTTP_PORT"])) << p.out();
    ASSERT_TRUE(p.wait_for_line("UDP Server listening on :::" + env["TVL_UDP_PORT"])) << p.out();
    boost::asio::io_context ioc;
    for (const char* address : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(address);
        const auto ip = boost::asio::ip::make_address(address);
        boost::asio::ip::tcp::socket http(ioc);
        boost::system::error_code ec;
        http.connect({ip, port("TVL_HTTP_PORT")}, ec);
        EXPECT_FALSE(ec) << ec.message();
        // Port 0 lets the system choose. The socket is bound here, so local_endpoint() gives the
        // port that the hub's log line must name.
        boost::asio::ip::udp::socket sender(ioc, boost::asio::ip::udp::endpoint(ip, 0));
        sender.send_to(boost::asio::buffer("x", 1), {ip, port("TVL_UDP_PORT")});
        EXPECT_TRUE(p.wait_for_line(fmt::format("UDP Received 1 bytes from {}:{}",
                                                ip.is_v4() ? "::ffff:127.0.0.1" : "::1", sender.local_endpoint().port())));
    }
}

// A hub whose UDP mountpoint is published to `mqtt_uri` once a minute, with a frame in its queue.
class StoppingHub {
public:
    explicit StoppingHub(const std::string& mqtt_uri) {
        env_ = base_env();
        env_["TVL_LOG"] = "info,tarnvale::udp=debug";
        env_["TVL_MQTT_URI"] = mqtt_uri;
        // Far longer than the tests wait, so a queued frame that reaches the broker within seconds
        // was published by the stop and not by the timer.
        env_["TVL_MQTT_INTERVAL"] = "60";
        process_.emplace(env_);
    }

    Process& process() { return *process_; }
    unsigned short port(const char* name) { return port_of(env_, name); }

    // Sends one frame to the UDP mountpoint and waits until the hub has taken it.
    bool queue_frame() {
        // UDP does not repeat a lost datagram: one sent before the hub has bound its port would be
        // gone, and the wait below would fail.
        if (!process_->wait_for_line("UDP Server listening")) return false;
        const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
        const auto frame = make_frame(1005, 19);
        const auto to = loopback_address(static_cast<unsigned short>(std::stoi(env_["TVL_UDP_PORT"])));
        ::sendto(sender, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        ::close(sender);
        // The sendto result is not looked at; the hub's own log line is the proof that the frame
        // arrived, and callers may signal the hub after it.
        return process_->wait_for_line("UDP Received").has_value();
    }

private:
    std::map<std::string, std::string> env_;
    std::optional<Process> process_;
};

TEST(Stop, TermAndIntPublishTheMqttQueuesAndExitZero) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        Broker broker;
        // Subscribes before the hub starts, so that the message sent during the stop finds a
        // subscriber.
        Subscriber subscriber(broker.port());
        StoppingHub hub(broker.uri());
        ASSERT_TRUE(hub.process().wait_for_line("Connected to MQTT broker")) << broker.log();
        ASSERT_TRUE(hub.queue_frame());

        ::kill(hub.process().pid(), signal);
        EXPECT_EQ(hub.process().wait_exit(3s), 0) << "within 3 s";
        // The process has ended, so the line is either in the output already or will not come: no
        // time to wait is needed.
        const auto stopped = hub.process().wait_for_line("Stopped: ", 0ms);
        ASSERT_TRUE(stopped) << hub.process().out();
        EXPECT_THAT(*stopped, testing::EndsWith(fmt::format(" INFO tarnvale: Stopped: closed the caster on 0.0.0.0:{}, the UDP "
                                                            "receiver, the HTTP server; MQTT queues published",
                                                            hub.port("TVL_TCP_PORT"))));
        EXPECT_TRUE(subscriber.wait_for_messages(1, 5s)) << "the queued frame was published before the end";
    }
}

TEST(Stop, SubscribersEndTheirResponsesBeforeTheProcessEnds) {
    // A port that was free a moment ago stands in for a broker that does not answer. Nothing is
    // queued here, and the exit status is still expected to be 0.
    StoppingHub hub(fmt::format("mqtt://127.0.0.1:{}", free_tcp_port()));
    ASSERT_TRUE(hub.process().wait_for_line("TCP Server listening"));
    auto ntrip2 = connect_to(hub.port("TVL_TCP_PORT"));
    ntrip2->send("GET /M HTTP/1.1\r\nNtrip-Version: Ntrip/2.0\r\n" + basic_auth("admin", "pw") + "\r\n");
    ASSERT_THAT(ntrip2->read_until("\r\n\r\n"), testing::Optional(HasSubstr("Transfer-Encoding: chunked")));
    auto ntrip1 = download(hub.port("TVL_TCP_PORT"), "M", "pw");
    ASSERT_TRUE(ntrip1);
    ::kill(hub.process().pid(), SIGTERM);
    // In chunked encoding a chunk of size 0 marks the end of the body; without it the client would
    // have to take the response for cut off. The NTRIP 1.0 response has no such mark and simply
    // closes.
    EXPECT_EQ(ntrip2->read_to_end(), "0\r\n\r\n") << "the chunked response ends with its last chunk";
    EXPECT_EQ(ntrip1->read_to_end(), "");
    EXPECT_EQ(hub.process().wait_exit(), 0);
}

TEST(Stop, ASecondTermEndsTheProcessAtOnce) {
    // No broker: the first stop would wait its 2 s for the queue to be published.
    StoppingHub hub(fmt::format("mqtt://127.0.0.1:{}", free_tcp_port()));
    ASSERT_TRUE(hub.queue_frame());
    ::kill(hub.process().pid(), SIGTERM);
    // The second signal must wait for this line. Two SIGTERMs pending at the same time merge into
    // one, and the hub would then see a single stop.
    ASSERT_TRUE(hub.process().wait_for_line("Stopping: another SIGTERM or SIGINT ends the process at once"));
    ::kill(hub.process().pid(), SIGTERM);
    // SIGTERM is 15, so 143 is expected, where a stop that ran to its end gives 0.
    EXPECT_EQ(hub.process().wait_exit(), 128 + SIGTERM) << "ended by the signal, not by the stop";
    EXPECT_THAT(hub.process().out(), Not(HasSubstr("Stopped: ")));
}

}  // namespace
}  // namespace tarnvale::test

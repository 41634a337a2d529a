// The caster over TLS as its users meet it: curl as an NTRIP 2.0 rover and as a chunked station,
// openssl s_client as an NTRIP 1.0 rover, and clients that speak the wrong protocol on a port.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "e2e/hub_client.hpp"
#include "support/certificates.hpp"
#include "support/process.hpp"
#include "support/programs.hpp"
#include "support/tools.hpp"

namespace tarnvale::test {
namespace {

using testing::HasSubstr;

// Distinct frames of a forwarded type, so that a rover's stream shows any loss or reordering.
std::string numbered_frames(int first, int count) {
    Bytes frames;
    for (int i = first; i < first + count; ++i) {
        const auto frame = make_frame(1042, 20 + i % 50, static_cast<std::uint8_t>(i));
        frames.insert(frames.end(), frame.begin(), frame.end());
    }
    return text_of(frames);
}

// A named pipe a program reads as its input until this end is closed. Opened for reading and
// writing here, so that neither end waits for the other; the frames written stay far below the
// pipe's capacity, so a write never waits either.
class Pipe {
public:
    explicit Pipe(std::filesystem::path path) : path_(std::move(path)) {
        if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    }
    ~Pipe() { close(); }
    const std::filesystem::path& path() const { return path_; }
    void write(const std::string& bytes) { ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
    void close() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

class TlsCaster : public ::testing::Test {
protected:
    static constexpr const char* password = "origin-pw-R8k";
    static constexpr const char* max_size = "65536";

    void SetUp() override {
        env_ = base_env();
        env_["TVL_LOG"] = "info,tarnvale::tcp=debug";
        env_["TVL_AUTH_PASSWORD"] = password;
        // The frames of a test arrive in bursts far above a station's rate: no batch is trimmed.
        env_["TVL_MAX_SIZE"] = max_size;
        env_["TVL_TLS_PORT"] = std::to_string(free_tcp_port());
        env_["TVL_TLS_CERT"] = certificates_.path("server.pem");
        env_["TVL_TLS_KEY"] = certificates_.path("server.key");
        hub_.emplace(env_);
        ASSERT_TRUE(hub_->wait_for_line("TLS Server listening on 0.0.0.0:" + env_["TVL_TLS_PORT"])) << hub_->out() << hub_->err();
        ASSERT_TRUE(hub_->wait_for_line("TCP Server listening on")) << hub_->out();
    }

    unsigned short port(const char* name) { return static_cast<unsigned short>(std::stoi(env_[name])); }
    std::string tls_url(const std::string& path) { return fmt::format("https://127.0.0.1:{}/{}", env_["TVL_TLS_PORT"], path); }

    // A client program started with the CA file; standard output collects what it received.
    std::unique_ptr<Process> client(const std::string& program, std::vector<std::string> args) {
        return std::make_unique<Process>(std::map<std::string, std::string>{}, std::move(args), find_program(program));
    }

    std::vector<std::string> curl_args(std::vector<std::string> extra) {
        std::vector<std::string> args{"--silent", "--show-error", "--no-buffer", "--cacert", certificates_.path("ca.pem"),
                                      "--user", std::string("admin:") + password, "--header", "Ntrip-Version: Ntrip/2.0"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    Certificates certificates_;
    TempDir dir_;
    std::map<std::string, std::string> env_;
    std::optional<Process> hub_;
};

TEST_F(TlsCaster, ServesRoversAndAStationAndEndsOnlyTheConnectionsOfTheWrongProtocol) {
    // Rovers first: an NTRIP 2.0 one by curl (the response is a chunked body, which curl
    // undoes), an NTRIP 1.0 one by openssl s_client, and a plain one on the plain port. All
    // three are subscribed once the hub has logged them.
    auto curl_rover = client("curl", curl_args({tls_url("BASE")}));
    const auto request = dir_.path() / "request";
    std::ofstream(request) << "GET /BASE HTTP/1.0\r\nUser-Agent: NTRIP test\r\n" << basic_auth("admin", password) << "\r\n";
    auto s_client_rover = client("sh", {"-c", fmt::format("exec {} s_client -quiet -verify_return_error -CAfile {} "
                                                          "-connect 127.0.0.1:{} < {}",
                                                          find_program("openssl"), certificates_.path("ca.pem"),
                                                          env_["TVL_TLS_PORT"], request.string())});
    auto plain_rover = download(port("TVL_TCP_PORT"), "BASE", password);
    ASSERT_TRUE(plain_rover);
    ASSERT_TRUE(wait_until(20s, [&] {
        return std::ranges::count_if(hub_->out_lines(), [](const std::string& line) {
                   return line.find("connected to BASE") != std::string::npos;
               }) == 3;
    })) << hub_->out() << curl_rover->err() << s_client_rover->err();
    // What each TLS rover received, without the response head of the NTRIP 1.0 one.
    const auto streams = [&] {
        auto ntrip1 = s_client_rover->out();
        const std::string head = "ICY 200 OK\r\n";
        ntrip1 = ntrip1.starts_with(head) ? ntrip1.substr(ntrip1.find("\r\n\r\n") + 4) : "no ICY head: " + ntrip1;
        return std::array{curl_rover->out(), ntrip1};
    };

    // The station: curl uploads what comes through a pipe as a chunked body.
    Pipe frames(dir_.path() / "frames");
    auto station = client("curl", curl_args({"--request", "POST", "--upload-file", frames.path().string(), "--header",
                                             "Transfer-Encoding: chunked", "--header", "Expect:", tls_url("BASE")}));
    const auto first = numbered_frames(0, 100), second = numbered_frames(100, 100);
    frames.write(first);
    ASSERT_TRUE(wait_until(20s, [&] { return curl_rover->out().size() >= first.size(); }))
        << curl_rover->err() << station->err() << hub_->out();

    // The wrong protocol on either port ends that connection only, with no line above debug.
    auto plain_on_tls = download(port("TVL_TLS_PORT"), "BASE", password);
    EXPECT_FALSE(plain_on_tls) << "a plain request was served on the TLS port";
    auto hello_on_plain = client("openssl", {"s_client", "-connect", "127.0.0.1:" + env_["TVL_TCP_PORT"]});
    EXPECT_NE(hello_on_plain->wait_exit(20s), 0) << hello_on_plain->out();
    const auto ended = hub_->wait_for_line("ended before its first request");
    ASSERT_TRUE(ended) << hub_->out();
    EXPECT_THAT(*ended, HasSubstr("TLS connection from 127.0.0.1:"));

    frames.write(second);
    const auto all = first + second;
    EXPECT_TRUE(wait_until(20s, [&] { return std::ranges::all_of(streams(), [&](auto& s) { return s.size() >= all.size(); }); }));
    // Compared as a whole, but not printed: binary bytes fill the screen.
    for (const auto& received : streams()) EXPECT_TRUE(received == all) << received.size() << " of " << all.size() << " bytes";
    EXPECT_TRUE(plain_rover->read(all.size(), 20s) == all);

    // The station's body ends with its last chunk, which curl sends when its input ends.
    frames.close();
    EXPECT_EQ(station->wait_exit(20s), 0) << station->err();
    for (const auto& line : hub_->out_lines())
        EXPECT_THAT(line, testing::Not(testing::AnyOf(HasSubstr(" ERROR "), HasSubstr(" WARN ")))) << line;
}

// The README's lines for a rover and a station over TLS, run as written but for the host, the
// CA file, the credentials and the files: the rover's file fills as the frames come.
TEST_F(TlsCaster, TheReadmeLinesWorkAsWritten) {
    std::stringstream readme;
    readme << std::ifstream(TARNVALE_SOURCE_DIR "/README.md").rdbuf();
    const auto line_beginning = [&](std::string_view start) {
        std::string line;
        for (std::istringstream lines(readme.str()); std::getline(lines, line);)
            if (line.starts_with(start)) return line;
        return std::string();
    };
    const auto as_here = [&](std::string line) {
        for (const auto& [from, to] : std::initializer_list<std::pair<std::string, std::string>>{
                 {"caster.example.net:2443", "127.0.0.1:" + env_["TVL_TLS_PORT"]},
                 {"ca.pem", certificates_.path("ca.pem")},
                 {"rovers:PASSWORD", std::string("admin:") + password},
                 {"station1:PASSWORD", std::string("admin:") + password},
                 {"corrections.rtcm", (dir_.path() / "corrections.rtcm").string()},
                 {"station.rtcm3", (dir_.path() / "station.rtcm3").string()}}) {
            const auto at = line.find(from);
            if (at != std::string::npos) line.replace(at, from.size(), to);
        }
        return line;
    };
    const auto rover_line = line_beginning("curl -N --cacert ca.pem ");
    const auto station_line = line_beginning("cat station.rtcm3 | curl ");
    ASSERT_FALSE(rover_line.empty() || station_line.empty()) << "the README's TLS lines are gone";

    Process rover({{"PATH", "/usr/bin:/bin"}}, {"-c", "exec " + as_here(rover_line)}, find_program("sh"));
    ASSERT_TRUE(hub_->wait_for_line("connected to BASE1")) << hub_->out() << rover.err();
    const auto frames = numbered_frames(0, 79);
    std::ofstream(dir_.path() / "station.rtcm3", std::ios::binary) << frames;
    Process station({{"PATH", "/usr/bin:/bin"}}, {"-c", as_here(station_line)}, find_program("sh"));
    EXPECT_EQ(station.wait_exit(20s), 0) << station.err();
    const auto received = [&] {
        std::stringstream file;
        file << std::ifstream(dir_.path() / "corrections.rtcm", std::ios::binary).rdbuf();
        return file.str();
    };
    EXPECT_TRUE(wait_until(20s, [&] { return received().size() >= frames.size(); }))
        << received().size() << " of " << frames.size() << " bytes; " << rover.err();
    EXPECT_TRUE(received() == frames) << "every frame, in order";
}


TEST_F(TlsCaster, AnswersTheSourcetableAndClosesCleanly) {
    auto station = upload(port("TVL_TCP_PORT"), "BASE", password);
    ASSERT_TRUE(station);
    const auto table = run_command(fmt::format("curl --silent --show-error --cacert {} --header 'Ntrip-Version: Ntrip/2.0' {}",
                                               certificates_.path("ca.pem"), tls_url("")));
    EXPECT_EQ(table.status, 0) << table.output;
    EXPECT_THAT(table.output, HasSubstr("STR;BASE;"));
    EXPECT_THAT(table.output, HasSubstr("ENDSOURCETABLE"));
}

// An edge relaying this hub over ntrips:// checks its certificate: trusting the CA (through
// OpenSSL's SSL_CERT_FILE) it relays every frame; without it nothing is fetched. No line of the
// edge holds the upstream's password.
TEST_F(TlsCaster, AnEdgeRelaysItOverTlsOnlyWhenItTrustsTheCertificate) {
    auto station = upload(port("TVL_TCP_PORT"), "BASE", password);
    ASSERT_TRUE(station);
    const struct {
        const char* name;
        std::optional<std::string> ca_file;
    } cases[] = {{"trusted", certificates_.path("ca.pem")}, {"untrusted", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto env = base_env();
        env["TVL_LOG"] = "info";
        env["TVL_MAX_SIZE"] = max_size;
        env["TVL_RELAY_UPSTREAM"] = fmt::format("ntrips://admin:{}@localhost:{}", password, env_["TVL_TLS_PORT"]);
        if (c.ca_file) env["SSL_CERT_FILE"] = *c.ca_file;
        Process edge(env);
        if (c.ca_file) {
            ASSERT_TRUE(edge.wait_for_line("lists 1 mountpoints to relay")) << edge.out();
            auto rover = download(static_cast<unsigned short>(std::stoi(env["TVL_TCP_PORT"])), "BASE", "pw");
            ASSERT_TRUE(rover) << edge.out();
            ASSERT_TRUE(edge.wait_for_line("Relaying BASE from localhost:")) << edge.out();
            const auto frames = numbered_frames(0, 200);
            station->send(frames);
            EXPECT_TRUE(rover->read(frames.size(), 20s) == frames);
        } else {
            const auto failed = edge.wait_for_line("Failed to fetch the sourcetable of localhost:");
            ASSERT_TRUE(failed) << edge.out();
            EXPECT_THAT(*failed, HasSubstr("certificate verify failed"));
        }
        edge.kill();
        EXPECT_THAT(edge.out() + edge.err(), testing::Not(HasSubstr(password)));
    }
}

}  // namespace
}  // namespace tarnvale::test

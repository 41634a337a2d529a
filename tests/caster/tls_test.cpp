// The caster's TLS port in the test process: clients that stall or garble their handshake, a
// subscriber that stops reading, and a certificate renewed by a reload.
#include <filesystem>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "caster/caster.hpp"
#include "runtime/base64.hpp"
#include "support/certificates.hpp"
#include "support/frames.hpp"
#include "support/hub.hpp"
#include "caster/loopback.hpp"

namespace tarnvale::caster {
namespace {

using namespace test;
namespace net = boost::asio;
using net::ip::tcp;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;

constexpr auto read_limit = 10s;

// A TLS client with blocking calls, each bounded by the socket's receive timeout.
class TlsClient {
public:
    TlsClient(unsigned short port, const std::string& ca_file, int receive_buffer = 0)
        : context_(net::ssl::context::tls_client), stream_(io_, context_) {
        context_.load_verify_file(ca_file);
        stream_.set_verify_mode(net::ssl::verify_peer);
        stream_.set_verify_callback(net::ssl::host_name_verification("localhost"));
        auto& socket = stream_.next_layer();
        socket.open(tcp::v4());
        if (receive_buffer > 0) socket.set_option(net::socket_base::receive_buffer_size(receive_buffer));
        const timeval limit{.tv_sec = std::chrono::seconds(read_limit).count(), .tv_usec = 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        socket.connect({net::ip::address_v4::loopback(), port});
    }

    boost::system::error_code handshake() {
        boost::system::error_code ec;
        stream_.handshake(net::ssl::stream_base::client, ec);
        return ec;
    }

    void send(std::string_view bytes) { net::write(stream_, net::buffer(bytes)); }

    // Up to and including `terminator`; nothing when the connection ends or stalls first.
    std::optional<std::string> read_until(std::string_view terminator) {
        boost::system::error_code ec;
        const auto n = net::read_until(stream_, received_, terminator, ec);
        if (ec) return std::nullopt;
        std::string text(net::buffers_begin(received_.data()), net::buffers_begin(received_.data()) + n);
        received_.consume(n);
        return text;
    }

    std::string read(std::size_t n) {
        boost::system::error_code ec;
        if (received_.size() < n) net::read(stream_, received_, net::transfer_at_least(n - received_.size()), ec);
        std::string text(net::buffers_begin(received_.data()), net::buffers_begin(received_.data()) + std::min(n, received_.size()));
        received_.consume(text.size());
        return text;
    }

    // "127.0.0.1:port" of this end, as the server names it.
    std::string address() const {
        return "127.0.0.1:" + std::to_string(stream_.next_layer().local_endpoint().port());
    }

private:
    net::io_context io_;
    net::ssl::context context_;
    net::ssl::stream<tcp::socket> stream_;
    net::streambuf received_;
};

std::string text_of(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// The text of the first line at `level` that begins with `start`, once there is one.
std::optional<std::string> wait_for_line(spdlog::level::level_enum level, std::string_view start) {
    std::optional<std::string> found;
    wait_until(30s, [&] {
        for (const auto& line : captured_log().lines())
            if (line.level == level && line.text.starts_with(start)) found = line.text;
        return found.has_value();
    });
    return found;
}

std::string download_request(std::string_view mountpoint) {
    return fmt::format("GET /{} HTTP/1.0\r\nAuthorization: Basic {}\r\n\r\n", mountpoint,
                       runtime::base64_encode("user:s3cret"));
}

class TlsPort : public ::testing::Test {
protected:
    TlsPort() {
        use_certificates(first_);
        auto env = test_settings();
        env.auth_username = "user";
        env.auth_password = "s3cret";
        env.tls_port = "0";  // the address is given to the caster below
        env.tls_cert = (dir_.path() / "server.pem").string();
        env.tls_key = (dir_.path() / "server.key").string();
        captured_log();
        hub_ = make_hub(env);
    }

    // Puts a certificate and key in the files the hub reads.
    void use_certificates(const Certificates& certificates) {
        for (const char* name : {"server.pem", "server.key"})
            std::filesystem::copy_file(certificates.path(name), dir_.path() / name,
                                       std::filesystem::copy_options::overwrite_existing);
    }

    unsigned short start(CasterOptions options = {}) {
        const auto port = free_tcp_port();
        const auto address = "127.0.0.1:" + std::to_string(port);
        start_caster(*hub_, "127.0.0.1:" + std::to_string(free_tcp_port()), options, address);
        EXPECT_TRUE(captured_log().wait_for(info, "TLS Server listening on " + address));
        return port;
    }

    std::unique_ptr<TlsClient> subscriber(unsigned short port, std::string_view mountpoint,
                                          const Certificates& trusted, int receive_buffer = 0) {
        auto client = std::make_unique<TlsClient>(port, trusted.path("ca.pem"), receive_buffer);
        EXPECT_FALSE(client->handshake());
        client->send(download_request(mountpoint));
        EXPECT_THAT(client->read_until("\r\n\r\n"), testing::Optional(testing::StartsWith("ICY 200 OK\r\n")));
        return client;
    }

    static std::string mountpoint() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

    const Certificates first_, second_;
    TempDir dir_;
    std::unique_ptr<hub::Hub> hub_;
};

// Each ends its own connection only, with one debug line.
TEST_F(TlsPort, AHandshakeThatStallsOrIsNoneEndsItsConnectionWithinTheRequestTimeout) {
    const auto port = start({.request_timeout = 300ms});
    const auto m = mountpoint();
    auto rover = subscriber(port, m, first_);
    const auto frame = text_of(make_frame(1127, 40));
    const struct {
        const char* name;
        std::string sent;
        std::string line;
    } cases[] = {
        {"nothing", "", "no handshake within 0.3 s"},
        {"a plain request", download_request(m), "http request"},
        {"a garbled record", std::string("\x16\x03\x01\x00\x08garbage!", 13), "(SSL routines)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connection client(port);
        if (!c.sent.empty()) client.send(c.sent);
        EXPECT_TRUE(client.wait_closed());
        const auto line = wait_for_line(debug, "TLS connection from " + client.address() + " ended before its first request: ");
        EXPECT_THAT(line, testing::Optional(testing::HasSubstr(c.line)));
    }
    publish(hub_->registry(), m, frame);
    EXPECT_EQ(rover->read(frame.size()), frame);
}

TEST_F(TlsPort, ASubscriberThatStopsReadingIsEndedByTheWriteTimeout) {
    const auto port = start({.write_timeout = 300ms});
    const auto m = mountpoint();
    auto stalled = subscriber(port, m, first_, 4096);
    // Far more than the kernel's buffers take, and far fewer batches than the channel holds.
    for (int i = 0; i < 200; ++i) publish(hub_->registry(), m, std::string(64 * 1024, 'x'));
    EXPECT_TRUE(captured_log().wait_for(err, "TLS client " + stalled->address() + " disconnected: write stalled for 0.3 s"));
    EXPECT_TRUE(wait_until(10s, [&] { return subscriber_count(hub_->registry(), m) == 0; })) << "its connection ended";
}

TEST_F(TlsPort, AReloadedCertificateServesNewConnectionsAndOldOnesGoOn) {
    const auto port = start();
    const auto m = mountpoint();
    auto before = subscriber(port, m, first_);
    use_certificates(second_);
    ASSERT_TRUE(hub_->reload());

    TlsClient trusting_the_old(port, first_.path("ca.pem"));
    EXPECT_THAT(trusting_the_old.handshake().message(), testing::HasSubstr("certificate verify failed"));
    auto after = subscriber(port, m, second_);
    const auto frame = text_of(make_frame(1127, 40));
    publish(hub_->registry(), m, frame);
    EXPECT_EQ(before->read(frame.size()), frame);
    EXPECT_EQ(after->read(frame.size()), frame);
}

}  // namespace
}  // namespace tarnvale::caster

/*
 * Tests load_tls_context with real handshakes over loopback and with files that cannot serve. For
 * a handshake, a server coroutine and a client coroutine take turns on the fixture's io_context,
 * and the result is either the agreed version or the client's error text. The certificate files
 * are made once for the suite and shared by its tests.
 */
#include "access/access.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "access/fixtures.hpp"
#include "support/certificates.hpp"

namespace tarnvale::access {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
using net::ip::tcp;

class TlsContext : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so files() may be used only between this and
    // TearDownTestSuite.
    static void SetUpTestSuite() { certificates_ = new tarnvale::test::Certificates; }
    static void TearDownTestSuite() { delete certificates_; }
    static const tarnvale::test::Certificates& files() { return *certificates_; }

    // Handshakes with a client speaking only `version`; the version agreed, or the client's error.
    std::string handshake(int version, bool renegotiate = false) {
        // The server's context is used as loaded and only the client is limited, so the outcome
        // shows what load_tls_context permits.
        auto server_context = load_tls_context(files().path("server.pem"), files().path("server.key"));
        ssl::context client_context(ssl::context::tls_client);
        client_context.load_verify_file(files().path("ca.pem"));
        // Equal minimum and maximum leave the client a single version to offer.
        SSL_CTX_set_min_proto_version(client_context.native_handle(), version);
        SSL_CTX_set_max_proto_version(client_context.native_handle(), version);

        // Port 0 lets the system choose a free port, which the client reads from local_endpoint().
        // The acceptor listens from here on, so the client may connect before the accept starts.
        tcp::acceptor acceptor(ioc_, {net::ip::address_v4::loopback(), 0});
        net::co_spawn(ioc_, [&]() -> net::awaitable<void> {
            ssl::stream<tcp::socket> server(co_await acceptor.async_accept(net::use_awaitable), *server_context);
            // With as_tuple a failed handshake arrives as a value instead of an exception, so it
            // simply ends this coroutine.
            auto [ec] = co_await server.async_handshake(ssl::stream_base::server, net::as_tuple(net::use_awaitable));
            char byte;
            // Reads until the client goes, answering what it asks meanwhile.
            if (!ec) co_await server.async_read_some(net::buffer(&byte, 1), net::as_tuple(net::use_awaitable));
        }, net::detached);

        return test::run(ioc_, [&]() -> net::awaitable<std::string> {
            ssl::stream<tcp::socket> client(ioc_, client_context);
            // The handshake also fails unless the chain leads to ca.pem and the certificate names
            // localhost.
            client.set_verify_mode(ssl::verify_peer);
            client.set_verify_callback(ssl::host_name_verification("localhost"));
            co_await client.next_layer().async_connect(acceptor.local_endpoint(), net::use_awaitable);
            auto [ec] = co_await client.async_handshake(ssl::stream_base::client, net::as_tuple(net::use_awaitable));
            if (!ec && renegotiate) {
                // This only requests the renegotiation; the handshake call that follows carries it
                // out and receives the server's refusal.
                SSL_renegotiate(client.native_handle());
                std::tie(ec) =
                    co_await client.async_handshake(ssl::stream_base::client, net::as_tuple(net::use_awaitable));
            }
            co_return ec ? ec.message() : SSL_get_version(client.native_handle());
        }());
    }

    net::io_context ioc_;
    static inline tarnvale::test::Certificates* certificates_ = nullptr;
};

TEST_F(TlsContext, ServesTls12And13) {
    EXPECT_EQ(handshake(TLS1_2_VERSION), "TLSv1.2");
    EXPECT_EQ(handshake(TLS1_3_VERSION), "TLSv1.3");
}

TEST_F(TlsContext, RefusesRenegotiation) {
    // TLS 1.2 is needed here because TLS 1.3 has no renegotiation. The first handshake must
    // succeed, or another message would come back.
    EXPECT_EQ(handshake(TLS1_2_VERSION, true), "no renegotiation (SSL routines)");
}

TEST_F(TlsContext, NamesTheFileThatCannotServe) {
    const struct {
        const char* name;
        const char* certificate;
        const char* key;
        const char* error;  // the whole message, or its start before " ("
    } cases[] = {
        {"missing certificate", "missing.pem", "server.key",
         "the TLS certificate cannot be read: No such file or directory"},
        {"key is a directory", "server.pem", "", "the TLS key cannot be read: Is a directory"},
        {"key for a certificate", "server.key", "server.key", "the TLS certificate is not a PEM certificate chain"},
        {"request for a certificate", "server.csr", "server.key", "the TLS certificate is not a PEM certificate chain"},
        {"certificate for a key", "server.pem", "server.pem", "the TLS key is not an unencrypted PEM private key"},
        {"encrypted key", "server.pem", "encrypted.key", "the TLS key is not an unencrypted PEM private key"},
        {"another key", "server.pem", "other.key", "the TLS key does not match the certificate"},
        {"the CA's key", "server.pem", "ca.key", "the TLS key does not match the certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            load_tls_context(files().path(c.certificate), files().path(c.key));
            // Reached only when loading did not throw, which would otherwise let the row pass
            // unnoticed.
            ADD_FAILURE() << "loaded";
        } catch (const TlsError& e) {
            const std::string message = e.what();
            // Without " (" find gives npos, and substr then keeps the whole message.
            EXPECT_EQ(message.substr(0, message.find(" (")), c.error);
            // PEM blocks are framed by lines of dashes, so this shows that the message quotes no
            // key or certificate.
            EXPECT_EQ(message.find("-----"), std::string::npos) << message;
        }
    }
}

}  // namespace
}  // namespace tarnvale::access

/*
 * Runs the status server inside the test process and sends it raw request bytes through
 * HttpClient, so that malformed and unfinished requests are possible too. The fixture owns the
 * hub; tests change its registry directly and compare responses with list_sources on the same
 * registry. Each fixture test calls start once, with the limits it wants to reach, before it opens
 * a client. The bind test needs no server and drives bind_listener alone.
 */
#include "http/http.hpp"

#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http/client.hpp"
#include "support/hub.hpp"
#include "support/io_thread.hpp"
#include "support/process.hpp"

namespace tarnvale::http {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using test::get_sources;
using test::HttpClient;

// A status server on a loopback port, serving its own hub from one worker thread.
class StatusServer : public ::testing::Test {
protected:
    // Binds and spawns the server on the worker's context and brings the port back through a
    // future. get blocks until the coroutine is done, which also keeps the lambda and its captures
    // alive while it runs; a failed bind is thrown from there.
    void start(Limits limits = {}) {
        auto started = [this, limits]() -> net::awaitable<unsigned short> {
            auto listener = co_await bind_listener("127.0.0.1:0");
            // Read before the listener is moved into serve. Port 0 let the system choose a free
            // one.
            const auto port = listener.local_endpoint().port();
            net::co_spawn(io_.context(), serve(std::move(listener), *hub_, limits), net::detached);
            co_return port;
        };
        port_ = net::co_spawn(io_.context(), started, net::use_future).get();
    }

    // The order matters: registry_ refers into hub_, and members are destroyed in reverse, so io_
    // goes while the hub that its coroutines use still exists.
    std::unique_ptr<hub::Hub> hub_ = test::make_hub();
    sources::SourceRegistry& registry_ = hub_->registry();
    test::IoThread io_;
    unsigned short port_ = 0;
};

TEST_F(StatusServer, RoutesEveryRequestAndAllowsAnyOrigin) {
    start();
    registry_.touch_source("udp");
    // Taken once: nothing touches the source again, so each listing served below must equal it,
    // timestamp included.
    const auto listing = list_sources(registry_);
    // OPTIONS counts as a preflight only with Access-Control-Request-Method: without it the answer
    // is 405, with it 200, on /sources and /x alike. HEAD reports the size of the listing but
    // sends no body.
    const struct {
        const char* name;
        std::string request;
        unsigned status;
        std::map<std::string, std::string> headers;
        std::string body;
    } cases[] = {
        {"listing", std::string(get_sources), 200, {{"Content-Type", "application/json"}}, listing},
        {"query ignored", "GET /sources?all=1 HTTP/1.1\r\n\r\n", 200, {}, listing},
        {"from a page", "GET /sources HTTP/1.1\r\nOrigin: http://example.org\r\n\r\n", 200, {}, listing},
        {"head", "HEAD /sources HTTP/1.1\r\n\r\n", 200,
         {{"Content-Type", "application/json"}, {"Content-Length", std::to_string(listing.size())}}, ""},
        {"post", "POST /sources HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", 405, {{"Allow", "GET,HEAD"}}, ""},
        {"delete", "DELETE /sources HTTP/1.1\r\n\r\n", 405, {}, ""},
        {"options without preflight", "OPTIONS /sources HTTP/1.1\r\n\r\n", 405, {}, ""},
        {"status page", "GET / HTTP/1.1\r\n\r\n", 200, {{"Content-Type", "text/html; charset=utf-8"}},
         std::string(stats::status_page())},
        {"metrics posted", "POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405, {{"Allow", "GET,HEAD"}}, ""},
        {"status with a trailing slash", "GET /status/ HTTP/1.1\r\n\r\n", 404, {}, ""},
        {"trailing slash", "GET /sources/ HTTP/1.1\r\n\r\n", 404, {}, ""},
        {"other path", "GET /mounts HTTP/1.1\r\n\r\n", 404, {}, ""},
        {"preflight", "OPTIONS /sources HTTP/1.1\r\nOrigin: http://example.org\r\nAccess-Control-Request-Method: PUT\r\n\r\n",
         200, {{"Access-Control-Allow-Methods", "*"}, {"Access-Control-Allow-Headers", "*"}}, ""},
        {"preflight on any path", "OPTIONS /x HTTP/1.1\r\nAccess-Control-Request-Method: GET\r\n\r\n", 200,
         {{"Access-Control-Allow-Methods", "*"}, {"Access-Control-Allow-Headers", "*"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpClient client(port_);
        const auto response = client.exchange(c.request);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->result_int(), c.status);
        // Required of errors as well, or a page from another origin could not read the 404 or 405.
        EXPECT_EQ((*response)["Access-Control-Allow-Origin"], "*");
        for (const auto& [name, value] : c.headers) EXPECT_EQ((*response)[name], value) << name;
        EXPECT_EQ(response->body(), c.body);
    }
}

TEST_F(StatusServer, KeepsAConnectionAliveUntilTheClientEndsIt) {
    start();
    HttpClient client(port_);
    for (int i = 0; i < 50; ++i) {
        // A new source before each request makes a listing kept from the previous one fail.
        registry_.touch_source(fmt::format("M{}", i));
        const auto response = client.exchange(get_sources);
        ASSERT_TRUE(response) << "request " << i;
        EXPECT_EQ(response->body(), list_sources(registry_));
        EXPECT_TRUE(response->keep_alive());
    }

    const struct {
        const char* name;
        std::string_view request;
    } closing[] = {
        {"HTTP/1.0", "GET /sources HTTP/1.0\r\n\r\n"},
        {"Connection: close", "GET /sources HTTP/1.1\r\nConnection: close\r\n\r\n"},
    };
    for (const auto& c : closing) {
        SCOPED_TRACE(c.name);
        HttpClient once(port_);
        const auto response = once.exchange(c.request);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->result_int(), 200);
        EXPECT_TRUE(once.closed_by_server());
    }
}

TEST_F(StatusServer, RefusesMalformedRequestsAndKeepsServing) {
    start({.header_bytes = 1024, .body_bytes = 256});
    // A header of over 4096 bytes exceeds the 1024 allowed, and the endless one must be refused
    // before it is complete. The declared length of 100000 is refused although no body follows.
    // The chunk size 1000 is hexadecimal, so 4096 bytes meet a limit of 256.
    const struct {
        const char* name;
        std::string request;
        unsigned status;
    } cases[] = {
        {"not http", "HELLO\r\n\r\n", 400},
        {"unknown version", "GET /sources HTTP/9.9\r\n\r\n", 400},
        {"field without colon", "GET /sources HTTP/1.1\r\nHost\r\n\r\n", 400},
        {"control byte in target", std::string("GET /sour\x01" "ces HTTP/1.1\r\n\r\n"), 400},
        {"bad length", "POST /sources HTTP/1.1\r\nContent-Length: lots\r\n\r\n", 400},
        {"header too large", "GET /sources HTTP/1.1\r\nX-Pad: " + std::string(4096, 'a') + "\r\n\r\n", 431},
        {"endless header line", "GET /sources HTTP/1.1\r\nX-Pad: " + std::string(64 * 1024, 'a'), 431},
        {"declared body too large", "POST /sources HTTP/1.1\r\nContent-Length: 100000\r\n\r\n", 413},
        {"chunked body too large",
         "POST /sources HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n" + std::string(4096, 'b') + "\r\n0\r\n\r\n",
         413},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpClient client(port_);
        const auto response = client.exchange(c.request);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->result_int(), c.status);
        EXPECT_FALSE(response->keep_alive());
        EXPECT_TRUE(client.closed_by_server());

        // The refused connection is closed, so it takes a new one to show that the server still
        // answers.
        HttpClient next(port_);
        const auto listing = next.exchange(get_sources);
        ASSERT_TRUE(listing);
        EXPECT_EQ(listing->result_int(), 200);
    }
}

TEST_F(StatusServer, ClosesConnectionsThatStayIdle) {
    // Far below the client's read timeout of 5 s, after which closed_by_server would return false.
    start({.idle_timeout = 200ms});
    const struct {
        const char* name;
        std::string_view sent;
    } cases[] = {
        {"silent", ""},
        {"half a request", "GET /sources HTTP/1.1\r\nHo"},
        {"after a response", get_sources},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpClient client(port_);
        if (!c.sent.empty()) client.send(c.sent);
        // The response has to be read first, or closed_by_server would take one of its bytes and
        // return false.
        if (c.sent == get_sources) ASSERT_TRUE(client.receive());
        EXPECT_TRUE(client.closed_by_server());
    }
}

TEST_F(StatusServer, ServesManyConnectionsAtOnce) {
    start();
    registry_.touch_source("udp");
    std::vector<std::unique_ptr<HttpClient>> clients;
    // From eight addresses, each within its share.
    for (int i = 0; i < 200; ++i) {
        clients.push_back(std::make_unique<HttpClient>(port_, "127.0.0." + std::to_string(1 + i % 8)));
        clients.back()->send(get_sources);
    }
    // Nothing is read until all 200 connections are open and their requests sent.
    for (auto& client : clients) {
        const auto response = client->receive();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->result_int(), 200);
    }
}

TEST_F(StatusServer, ClosesConnectionsBeyondTheLimitUntilOneEnds) {
    start({.max_connections = 2});
    // A pointer, so that the test can end this connection while the others stay.
    auto first = std::make_unique<HttpClient>(port_);
    HttpClient second(port_);
    // The full exchanges ensure that the server has accepted both connections before the third one
    // arrives.
    ASSERT_TRUE(first->exchange(get_sources));
    ASSERT_TRUE(second.exchange(get_sources));

    HttpClient third(port_);
    EXPECT_TRUE(third.closed_by_server());

    first.reset();
    // The server learns of the close a little later, so new clients are tried until one is
    // answered.
    EXPECT_TRUE(test::wait_until(5s, [&] {
        HttpClient again(port_);
        again.send(get_sources);
        return again.receive().has_value();
    })) << "no connection was served after one of the two ended";
    EXPECT_TRUE(second.exchange(get_sources));
}

TEST_F(StatusServer, ClosesConnectionsBeyondTheShareOfAnAddress) {
    // Only the share is lowered. The total keeps its default, so the third client is turned away
    // because of its address.
    start({.max_connections_per_address = 2});
    HttpClient first(port_), second(port_);
    ASSERT_TRUE(first.exchange(get_sources));
    ASSERT_TRUE(second.exchange(get_sources));
    HttpClient third(port_);
    EXPECT_TRUE(third.closed_by_server());
    HttpClient elsewhere(port_, "127.0.0.2");
    EXPECT_TRUE(elsewhere.exchange(get_sources)) << "another address is served";
}

TEST(StatusServerBind, FailsWithTheReason) {
    net::io_context ioc;
    net::ip::tcp::acceptor holder(ioc, {net::ip::make_address_v4("127.0.0.1"), 0});
    // 65536 is one above the largest port, and "http" must not be looked up as a service name.
    const struct {
        const char* name;
        std::string address;
        std::string error;
    } cases[] = {
        {"port in use", fmt::format("127.0.0.1:{}", holder.local_endpoint().port()), "Address already in use"},
        {"port not a number", "127.0.0.1:http", "invalid port value"},
        {"port out of range", "127.0.0.1:65536", "invalid port value"},
        {"no port", "127.0.0.1", "invalid socket address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bind = [&]() -> net::awaitable<std::string> {
            // Turns the exception into the coroutine's result, so the future holds plain text. An
            // unexpected success yields "bound" and fails the comparison.
            try {
                co_await bind_listener(c.address);
                co_return "bound";
            } catch (const std::runtime_error& e) {
                co_return e.what();
            }
        };
        auto error = net::co_spawn(ioc, bind, net::use_future);
        // run leaves the context stopped once its work is done. Without restart the next case
        // would never run, and get would wait for ever.
        ioc.restart();
        ioc.run();
        EXPECT_EQ(error.get(), fmt::format("cannot bind the HTTP server to {}: {}", c.address, c.error));
    }
}

}  // namespace
}  // namespace tarnvale::http

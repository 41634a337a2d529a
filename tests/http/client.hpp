// A blocking HTTP client over a raw loopback socket: sends bytes written by the test and
// parses what comes back. Every read gives up after a few seconds.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <optional>
#include <string_view>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace tarnvale::test {

class HttpClient {
public:
    using Response = boost::beast::http::response<boost::beast::http::string_body>;

    // Connects from `source`, a loopback address, to the server on 127.0.0.1.
    explicit HttpClient(unsigned short port, std::string_view source = "127.0.0.1") : socket_(ioc_) {
        socket_.open(boost::asio::ip::tcp::v4());
        socket_.bind({boost::asio::ip::make_address_v4(source), 0});
        socket_.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
        const timeval timeout{5, 0};
        setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }

    void send(std::string_view bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }

    // The next response; nothing when the connection ended or stayed silent instead.
    std::optional<Response> receive(bool head_request = false) {
        boost::beast::http::response_parser<boost::beast::http::string_body> parser;
        parser.skip(head_request);
        parser.body_limit(64 * 1024 * 1024);
        boost::system::error_code ec;
        boost::beast::http::read(socket_, buffer_, parser, ec);
        if (ec) return std::nullopt;
        return parser.release();
    }

    std::optional<Response> exchange(std::string_view request) {
        send(request);
        return receive(request.starts_with("HEAD "));
    }

    // True when the server closes the connection (rather than the read timing out).
    bool closed_by_server() {
        char byte;
        boost::system::error_code ec;
        socket_.read_some(boost::asio::buffer(&byte, 1), ec);
        return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
    }

private:
    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
};

inline constexpr std::string_view get_sources = "GET /sources HTTP/1.1\r\nHost: hub\r\n\r\n";

}  // namespace tarnvale::test

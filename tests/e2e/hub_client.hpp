// Clients of the whole hub for whole-process tests: station uploads, subscriber downloads and
// the process's own resource figures.
#pragma once

#include <fstream>
#include <filesystem>
#include <optional>
#include <string>

#include "runtime/base64.hpp"
#include "support/frames.hpp"
#include "support/loopback.hpp"

namespace tarnvale::test {

inline std::string text_of(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

inline std::string basic_auth(const std::string& user, const std::string& password) {
    return "Authorization: Basic " + runtime::base64_encode(user + ":" + password) + "\r\n";
}

// A station upload to the caster at `port`; nothing when it was not accepted.
inline std::optional<Connection> upload(unsigned short port, const std::string& mount, const std::string& password,
                                        const std::string& user = "admin") {
    auto station = connect_to(port);
    if (!station) return std::nullopt;
    station->send("POST /" + mount + " HTTP/1.1\r\n" + basic_auth(user, password) + "\r\n");
    const auto reply = station->read_until("\r\n\r\n");
    if (!reply || !reply->starts_with("HTTP/1.1 200")) return std::nullopt;
    return station;
}

// A subscriber of `mount`, its request with `headers` ("Name: value\r\n" each) too; nothing when
// it was not accepted.
inline std::optional<Connection> download(unsigned short port, const std::string& mount, const std::string& password,
                                          const std::string& user = "admin", const std::string& headers = {}) {
    auto client = connect_to(port);
    if (!client) return std::nullopt;
    client->send("GET /" + mount + " HTTP/1.0\r\nUser-Agent: NTRIP test\r\n" + headers + basic_auth(user, password) +
                 "\r\n");
    const auto reply = client->read_until("\r\n\r\n");
    if (!reply || !reply->starts_with("ICY 200 OK\r\n")) return std::nullopt;
    return client;
}

// The body of a GET, or nothing.
inline std::string http_get(unsigned short port, const std::string& path) {
    auto c = connect_to(port);
    if (!c) return {};
    c->send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const auto head = c->read_until("\r\n\r\n", 10s);
    const auto length = head ? head->find("Content-Length: ") : std::string::npos;
    if (length == std::string::npos) return {};
    return c->read(std::stoul(head->substr(length + 16)), 10s);
}

// A file's whole text; empty when it cannot be read.
inline std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A figure of /proc/<pid>/status, such as "VmRSS" in kB; 0 when absent.
inline long proc_status(int pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    return 0;
}

inline long open_descriptors(int pid) {
    std::error_code ec;
    long count = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec))
        ++count;
    return count;
}

}  // namespace tarnvale::test

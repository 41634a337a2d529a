// The shipped alerting rules against a live hub: a real Prometheus scrapes it and evaluates
// them, and a real Alertmanager routes what fires to a webhook of the test's.
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/hub_client.hpp"
#include "e2e/prometheus.hpp"
#include "support/frames.hpp"
#include "support/process.hpp"
#include "support/programs.hpp"

namespace tarnvale::test {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;

constexpr const char* alertmanager_binary = "/usr/bin/prometheus-alertmanager";

// Takes HTTP POSTs on a loopback port of its own, as an Alertmanager webhook receiver would, and
// keeps their bodies.
class WebhookReceiver {
public:
    // Port 0 lets the system choose a free one. The acceptor is bound and listening once
    // constructed, so port() is valid before the thread runs.
    WebhookReceiver() : acceptor_(io_, {net::ip::make_address_v4("127.0.0.1"), 0}) {
        // Spawned before the thread starts: io_context::run returns as soon as it has no work, and
        // the pending accept is what keeps it going.
        net::co_spawn(io_, accept(), net::detached);
        // Started in the body and not in the initializer list, because mutex_ and bodies_ are
        // declared after thread_ and would not exist yet.
        thread_ = std::thread([this] { io_.run(); });
    }
    ~WebhookReceiver() {
        // The accept loop has no end of its own, so run() has to be stopped before the join.
        // Without the join, destroying a running std::thread would end the program.
        io_.stop();
        thread_.join();
    }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    // Returns a copy made under the lock, since the receiver's thread may append while the test
    // looks through the bodies.
    std::vector<std::string> bodies() const {
        std::lock_guard lock(mutex_);
        return bodies_;
    }

private:
    net::awaitable<void> accept() {
        for (;;) {
            auto socket = co_await acceptor_.async_accept(net::use_awaitable);
            // Each connection gets a coroutine of its own, so a sender that keeps its connection
            // open does not hold up the next accept.
            net::co_spawn(io_, serve(std::move(socket)), net::detached);
        }
    }
    net::awaitable<void> serve(net::ip::tcp::socket socket) {
        // async_read throws when the sender closes the connection, which is the normal way out of
        // the loop below.
        try {
            // Lives as long as the connection: a read may take in bytes of the following request,
            // and the next round needs them.
            boost::beast::flat_buffer buffer;
            for (;;) {
                http::request<http::string_body> request;
                co_await http::async_read(socket, buffer, request, net::use_awaitable);
                {
                    // The block frees the mutex before the co_await below, so it is not held while
                    // the coroutine is suspended and bodies() is not kept waiting by the network.
                    std::lock_guard lock(mutex_);
                    bodies_.push_back(request.body());
                }
                http::response<http::empty_body> response(http::status::ok, request.version());
                // Sets Content-Length to 0, so that the sender knows the response is complete
                // although the connection stays open.
                response.prepare_payload();
                co_await http::async_write(socket, response, net::use_awaitable);
            }
        } catch (const std::exception&) {
        }
    }

    net::io_context io_;
    net::ip::tcp::acceptor acceptor_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> bodies_;
};

// An Alertmanager on a free loopback port, without clustering, that sends every alert at once
// to the webhook on `receiver`.
class Alertmanager {
public:
    explicit Alertmanager(unsigned short receiver) : port_(free_tcp_port()) {
        const auto& folder = folder_.path();
        // The temporary stream closes with the statement, so the configuration is complete on disk
        // before the process that reads it starts.
        std::ofstream(folder / "alertmanager.yml") << fmt::format(
            "route:\n  receiver: hook\n  group_wait: 1s\n  group_interval: 1s\n  repeat_interval: 1h\n"
            "receivers:\n  - name: hook\n    webhook_configs:\n      - url: 'http://127.0.0.1:{}/'\n",
            receiver);
        process_.emplace(std::map<std::string, std::string>{},
                         std::vector<std::string>{"--config.file=" + (folder / "alertmanager.yml").string(),
                                                  "--storage.path=" + folder.string(),
                                                  fmt::format("--web.listen-address=127.0.0.1:{}", port_),
                                                  "--cluster.listen-address="},
                         alertmanager_binary);
    }
    unsigned short port() const { return port_; }
    bool ready(std::chrono::milliseconds timeout) {
        return wait_until(timeout, [&] { return get(port_, "/-/ready").has_value(); });
    }
    std::string log() const { return process_->err(); }

private:
    // Declared before process_ and so destroyed after it: the folder with the configuration and
    // storage outlives the process that uses it.
    TempDir folder_;
    unsigned short port_;
    std::optional<Process> process_;
};

// The shipped rules with durations of seconds, so that the test waits seconds, not minutes.
std::string rules_in_seconds() {
    std::ifstream file(std::filesystem::path(TARNVALE_SOURCE_DIR) / "dist" / "alerts.yml");
    // A file that cannot be opened gives an empty string here, not an error; the test notices by
    // looking for "[5s]" in the result.
    std::string rules(std::istreambuf_iterator<char>(file), {});
    // Matches whole minutes of any length, so "for: 10m" becomes "for: 2s". The windows below are
    // changed only where they are exactly [2m]; another length would stay as shipped.
    rules = std::regex_replace(rules, std::regex(R"(for: \d+m)"), "for: 2s");
    return std::regex_replace(rules, std::regex(R"(\[2m\])"), "[5s]");
}

// Whether `alerts` (Prometheus's or a webhook's) hold the silent-mountpoint alert of `mountpoint`
// in `state`.
bool holds_silent(const nlohmann::json& alerts, const std::string& mountpoint, const std::string& state) {
    // Prometheus gives an alert's condition as "state" and the webhook's message as "status", so
    // the one that is present is compared.
    for (const auto& alert : alerts)
        if (alert["labels"]["alertname"] == "TarnvaleMountpointSilent" && alert["labels"]["mountpoint"] == mountpoint &&
            (alert.contains("state") ? alert["state"] : alert["status"]) == state)
            return true;
    return false;
}

TEST(Alerts, AStationThatStopsFiresTheSilentMountpointAlertThroughToAWebhook) {
    for (const char* program : {prometheus_binary, alertmanager_binary})
        if (!std::filesystem::exists(program))
            GTEST_SKIP() << program << " is missing; scripts/deps installs prometheus and prometheus-alertmanager";
    const auto rules = rules_in_seconds();
    ASSERT_NE(rules.find("[5s]"), std::string::npos) << "the silent rule's window changed form";

    auto env = base_env();
    env["TVL_LOG"] = "info";
    const auto tcp_port = static_cast<unsigned short>(std::stoi(env["TVL_TCP_PORT"]));
    const auto http_port = static_cast<unsigned short>(std::stoi(env["TVL_HTTP_PORT"]));
    Process hub(env);
    for (const char* line : {"TCP Server listening on", "HTTP Server listening on"})
        ASSERT_TRUE(hub.wait_for_line(line)) << line << " missing; output:\n" << hub.out() << hub.err();

    // The order follows the ports: Alertmanager is told the webhook's, Prometheus is told
    // Alertmanager's. Destruction runs the other way, so no receiver goes before its sender.
    WebhookReceiver webhook;
    Alertmanager alertmanager(webhook.port());
    ASSERT_TRUE(alertmanager.ready(60s)) << alertmanager.log();
    PrometheusServer prometheus(http_port, rules, alertmanager.port());
    ASSERT_TRUE(prometheus.ready(60s)) << prometheus.log();

    // While the station streams, Prometheus sees its bytes grow and nothing fires.
    auto station = upload(tcp_port, "BASE", "pw");
    ASSERT_TRUE(station);
    const auto frame = text_of(make_frame(1005, 19));
    std::optional<double> growing;
    ASSERT_TRUE(wait_until(60s, [&] {
        // Sends a frame at every poll, because increase() needs the counter to grow between
        // samples within its 5 s window; a single frame could fall outside it.
        station->send(frame);
        // The selector is percent-encoded for the URL and reads {mountpoint="BASE"}[5s].
        growing = prometheus.query("increase(tarnvale_bytes_in_total%7Bmountpoint%3D%22BASE%22%7D%5B5s%5D)");
        return growing && *growing > 0;
    })) << "Prometheus never saw the station's bytes grow\n" << prometheus.log();
    EXPECT_FALSE(holds_silent(prometheus.alerts(), "BASE", "firing")) << prometheus.alerts().dump();

    // The station stops: the alert fires in Prometheus and reaches the webhook.
    station.reset();
    // The old bytes first have to leave the 5 s window and the condition then has to hold for 2 s,
    // on top of the scrapes and evaluations; 90 s is a generous bound.
    EXPECT_TRUE(wait_until(90s, [&] { return holds_silent(prometheus.alerts(), "BASE", "firing"); }))
        << prometheus.alerts().dump() << "\n" << prometheus.log();
    std::vector<std::string> bodies;
    EXPECT_TRUE(wait_until(90s, [&] {
        // Fetched into the outer variable so that the messages and the check below work on the
        // last copy. Any post may hold the alert, so all of them are searched.
        bodies = webhook.bodies();
        return std::ranges::any_of(bodies, [](const std::string& body) {
            const auto message = nlohmann::json::parse(body, nullptr, false);
            return !message.is_discarded() && holds_silent(message["alerts"], "BASE", "firing");
        });
    })) << "webhook got " << bodies.size() << " posts\n" << alertmanager.log();
    // The EXPECT above does not end the test, and back() on an empty vector is undefined.
    if (!bodies.empty())
        EXPECT_NE(bodies.back().find("Mountpoint BASE on 127.0.0.1:" + std::to_string(http_port)), std::string::npos)
            << bodies.back();
}

}  // namespace
}  // namespace tarnvale::test

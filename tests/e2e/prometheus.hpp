// A real Prometheus server (and Alertmanager) on free loopback ports, for whole-process tests of
// what the hub's metrics and the shipped rules do.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http/client.hpp"
#include "support/process.hpp"
#include "support/programs.hpp"

namespace tarnvale::test {

inline constexpr const char* prometheus_binary = "/usr/bin/prometheus";

// The body of a GET on the loopback `port`, or nothing.
inline std::optional<std::string> get(unsigned short port, const std::string& target) {
    try {
        HttpClient client(port);
        const auto response = client.exchange("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        if (!response || response->result_int() != 200) return std::nullopt;
        return response->body();
    } catch (const std::exception&) {
        return std::nullopt;  // not listening yet
    }
}

// A Prometheus server that scrapes `target` every second as the job "tarnvale", with its
// configuration and storage in a folder of its own. With `rules`, it evaluates them every
// second and sends what fires to the Alertmanager on `alertmanager`, when one is given.
class PrometheusServer {
public:
    explicit PrometheusServer(unsigned short target, const std::string& rules = {}, unsigned short alertmanager = 0)
        : port_(free_tcp_port()) {
        const auto& folder = folder_.path();
        std::filesystem::create_directories(folder / "data");
        std::ofstream config(folder / "prometheus.yml");
        config << fmt::format(
            "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n"
            "scrape_configs:\n  - job_name: tarnvale\n    static_configs:\n      - targets: ['127.0.0.1:{}']\n",
            target);
        if (!rules.empty()) {
            std::ofstream(folder / "alerts.yml") << rules;
            config << "rule_files: [alerts.yml]\n";
        }
        if (alertmanager != 0)
            config << fmt::format("alerting:\n  alertmanagers:\n    - static_configs:\n        - targets: ['127.0.0.1:{}']\n",
                                  alertmanager);
        config.close();
        process_.emplace(std::map<std::string, std::string>{},
                         std::vector<std::string>{"--config.file=" + (folder / "prometheus.yml").string(),
                                                  "--storage.tsdb.path=" + (folder / "data").string(),
                                                  fmt::format("--web.listen-address=127.0.0.1:{}", port_)},
                         prometheus_binary);
    }
    ~PrometheusServer() { process_.reset(); }

    bool ready(std::chrono::milliseconds timeout) {
        return wait_until(timeout, [&] { return get(port_, "/-/ready").has_value(); });
    }

    // The value of an instant query's single sample; nothing while it has none.
    std::optional<double> query(const std::string& url_encoded_expression) {
        const auto body = get(port_, "/api/v1/query?query=" + url_encoded_expression);
        if (!body) return std::nullopt;
        const auto result = nlohmann::json::parse(*body, nullptr, false);
        if (result.is_discarded() || result["status"] != "success" || result["data"]["result"].size() != 1)
            return std::nullopt;
        return std::stod(result["data"]["result"][0]["value"][1].get<std::string>());
    }

    // The alerts pending or firing now, as /api/v1/alerts lists them.
    nlohmann::json alerts() {
        const auto body = get(port_, "/api/v1/alerts");
        if (!body) return nlohmann::json::array();
        const auto result = nlohmann::json::parse(*body, nullptr, false);
        if (result.is_discarded() || result["status"] != "success") return nlohmann::json::array();
        return result["data"]["alerts"];
    }

    std::string log() const { return process_->err(); }

private:
    TempDir folder_;
    unsigned short port_;
    std::optional<Process> process_;
};

}  // namespace tarnvale::test

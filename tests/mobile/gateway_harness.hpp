// Runs gateway tasks on an io_context of their own and watches what they log and publish.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "main/logging.hpp"
#include "mobile/mobile.hpp"
#include "sources/sources.hpp"
#include "support/frames.hpp"
#include "support/process.hpp"

namespace tarnvale::mobile::test {

namespace net = boost::asio;

class GatewayHarness : public testing::Test {
protected:
    void SetUp() override {
        // Ingest reads the settings once per process: the one required variable, and batches
        // large enough that no test frame is trimmed away.
        ::setenv("TVL_AUTH_PASSWORD", "unused", 0);
        ::setenv("TVL_MAX_SIZE", "65536", 0);
        logging::install("info", false, log_);
        runner_ = std::thread([this] { ioc_.run(); });
    }

    // Stopping the context destroys the tasks with it: gateways never end by themselves.
    void TearDown() override {
        ioc_.stop();
        runner_.join();
    }

    void start(MobileGateway gateway, std::size_t index, GatewayTimes times = {}) {
        net::co_spawn(net::make_strand(ioc_), run_gateway(std::move(gateway), index, times), net::detached);
    }

    bool logged(const std::string& line, std::size_t times = 1) {
        return tarnvale::test::wait_until(5s, [&] { return log_->count(line) >= times; });
    }

    std::string log_text() {
        std::string out;
        for (const auto& l : log_->lines()) out += l + "\n";
        return out;
    }

    // The bytes published on `receiver` until `size` have come (or the deadline).
    static std::string published(sources::BatchReceiver& receiver, std::size_t size) {
        std::string out;
        tarnvale::test::wait_until(5s, [&] {
            while (auto item = receiver.try_recv())
                if (auto* batch = std::get_if<rtcm::SharedBatch>(&*item)) out.append((*batch)->bytes.begin(), (*batch)->bytes.end());
            return out.size() >= size;
        });
        return out;
    }

    net::io_context ioc_;
    std::shared_ptr<LogCapture> log_ = std::make_shared<LogCapture>();

private:
    net::executor_work_guard<net::io_context::executor_type> work_ = net::make_work_guard(ioc_);
    std::thread runner_;
};

inline std::string text(const tarnvale::test::Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace tarnvale::mobile::test

// Runs gateway tasks on an io_context of their own and watches what they log and publish.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "gateways/gateways.hpp"
#include "sources/sources.hpp"
#include "support/frames.hpp"
#include "support/hub.hpp"
#include "support/io_thread.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"

namespace tarnvale::gateways::test {

namespace net = boost::asio;
using namespace std::chrono_literals;
using tarnvale::test::wait_until;

class GatewayHarness : public testing::Test {
protected:
    // Batches large enough that no test frame is trimmed away.
    static settings::Env gateway_settings() {
        auto env = tarnvale::test::test_settings();
        env.max_size = 65536;
        return env;
    }

    void start(MobileGateway gateway, std::size_t index, GatewayTimes times = {}) {
        net::co_spawn(net::make_strand(io_.context()), run_gateway(*hub_, std::move(gateway), index, times), net::detached);
    }

    bool logged(const std::string& message, std::size_t times = 1) {
        return wait_until(10s, [&] { return log_->count(message) >= times; });
    }

    std::string log_text() const {
        std::string out;
        for (const auto& m : log_->messages()) out += m + "\n";
        return out;
    }

    sources::BatchReceiver subscribe(std::string_view mount) { return hub_->registry().subscribe(mount, io_.executor()); }

    // The bytes published on `receiver` until `size` have come (or the deadline).
    static std::string published(sources::BatchReceiver& receiver, std::size_t size) {
        std::string out;
        wait_until(10s, [&] {
            while (auto item = receiver.try_recv())
                if (auto* batch = std::get_if<rtcm::SharedBatch>(&*item)) out.append((*batch)->bytes.begin(), (*batch)->bytes.end());
            return out.size() >= size;
        });
        return out;
    }

    std::shared_ptr<tarnvale::test::LogCapture> log_ = tarnvale::test::LogCapture::install("info");
    std::unique_ptr<hub::Hub> hub_ = tarnvale::test::make_hub(gateway_settings());
    // Last, so that it goes first: the tasks end before what they log to and the hub they feed.
    tarnvale::test::IoThread io_;
};

inline std::string text(const tarnvale::test::Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace tarnvale::gateways::test

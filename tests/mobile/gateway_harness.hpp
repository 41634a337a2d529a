// Runs gateway tasks on an io_context of their own and watches what they log and publish.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "mobile/mobile.hpp"
#include "sources/sources.hpp"
#include "support/frames.hpp"
#include "support/io_thread.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"

namespace tarnvale::mobile::test {

namespace net = boost::asio;
using namespace std::chrono_literals;
using tarnvale::test::wait_until;

class GatewayHarness : public testing::Test {
protected:
    GatewayHarness() {
        // Ingest reads the settings once per process: the one required variable, and batches
        // large enough that no test frame is trimmed away.
        ::setenv("TVL_AUTH_PASSWORD", "unused", 0);
        ::setenv("TVL_MAX_SIZE", "65536", 0);
    }

    void start(MobileGateway gateway, std::size_t index, GatewayTimes times = {}) {
        net::co_spawn(net::make_strand(io_.context()), run_gateway(std::move(gateway), index, times), net::detached);
    }

    bool logged(const std::string& message, std::size_t times = 1) {
        return wait_until(10s, [&] { return log_->count(message) >= times; });
    }

    std::string log_text() const {
        std::string out;
        for (const auto& m : log_->messages()) out += m + "\n";
        return out;
    }

    sources::BatchReceiver subscribe(std::string_view mount) { return sources::registry().subscribe(mount, io_.executor()); }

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
    // Last, so that it goes first: the tasks end before what they log to.
    tarnvale::test::IoThread io_;
};

inline std::string text(const tarnvale::test::Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace tarnvale::mobile::test

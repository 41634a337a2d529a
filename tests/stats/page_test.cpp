#include "stats/stats.hpp"

#include <atomic>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/frames.hpp"
#include "support/loopback.hpp"
#include "support/tools.hpp"

namespace tarnvale::stats {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

// The page loads nothing from elsewhere and never parses data as markup.
TEST(StatusPage, IsSelfContained) {
    const std::string page(status_page());
    EXPECT_THAT(page, testing::StartsWith("<!doctype html>"));
    EXPECT_THAT(page, HasSubstr("fetch(\"status\""));
    const std::regex external(R"((src|href)\s*=|@import|url\(|innerHTML|outerHTML|insertAdjacentHTML|document\.write)");
    EXPECT_FALSE(std::regex_search(page, external));
    const std::regex address(R"(https?://[^"]*)");
    for (std::sregex_iterator m(page.begin(), page.end(), address), end; m != end; ++m)
        EXPECT_EQ(m->str(), "http://www.w3.org/2000/svg");  // a namespace name, never fetched
}

// Serves the page at / and a fixed document at /status on a loopback port, one request per
// connection, until destroyed.
class PageServer {
public:
    explicit PageServer(std::string status) : status_(std::move(status)), thread_([this] { serve(); }) {}
    ~PageServer() {
        stop_ = true;
        thread_.join();
    }
    unsigned short port() const { return listener_.port(); }
    int status_requests() const { return status_requests_; }

private:
    void serve() {
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (!stop_ && std::chrono::steady_clock::now() < deadline) {
            auto connection = listener_.accept(100ms);
            if (!connection) continue;
            const auto head = connection->read_until("\r\n\r\n", 5s);
            if (!head) continue;
            std::string_view type = "text/html; charset=utf-8", body = status_page();
            if (head->starts_with("GET /status ")) {
                type = "application/json";
                body = status_;
                ++status_requests_;
            } else if (!head->starts_with("GET / ")) {
                connection->send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                continue;
            }
            connection->send("HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) + "\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
            connection->send(body);
        }
    }

    const std::string status_;
    test::FakeCaster listener_;
    std::atomic<bool> stop_{false};
    std::atomic<int> status_requests_{0};
    std::thread thread_;
};

// What headless Chromium printed for the page at `port`.
std::string chromium(const std::string& arguments, unsigned short port) {
    return test::chromium(arguments, "http://127.0.0.1:" + std::to_string(port) + "/");
}

// A real browser runs the page's script on a stream fed from a real capture: it names the
// mountpoints and their message types, a name made of markup stays text and one with
// bidirectional controls shows them as codes.
TEST(StatusPage, ShowsTheStreamsInABrowser) {
    HubStats hub;
    const auto capture = test::read_capture("ntrip-msm7-plain.rtcm3");
    ASSERT_TRUE(capture) << "capture missing from the data folder";
    for (const auto* name : {"BASE1", "<b id=\"injected\">bold</b>", "\u202eLIVE\u2066"}) {
        auto stream = hub.stream(name);
        rtcm::FrameScanner scanner;
        auto recording = stream->record(capture->size(), Clock::now());
        scanner.append(*capture);
        while (const auto frame = scanner.next()) recording.add_frame(*frame);
    }
    auto snapshot = hub.snapshot([](std::string_view) { return true; });
    for (auto& stream : snapshot.mountpoints)
        stream.sources = {{SourceKind::caster, "192.0.2.7:40000", 60s}, {SourceKind::caster, "192.0.2.8:40001", 5s, true}};
    PageServer server(status_json(snapshot));

    const auto dom = chromium("--dump-dom", server.port());
    ASSERT_THAT(dom, HasSubstr("</html>")) << "chromium printed no page";
    EXPECT_GE(server.status_requests(), 1);
    EXPECT_THAT(dom, HasSubstr("<h2>BASE1</h2>"));
    EXPECT_THAT(dom, HasSubstr("<h2>&lt;b id=\"injected\"&gt;bold&lt;/b&gt;</h2>"));
    EXPECT_THAT(dom, Not(HasSubstr("<b id=\"injected\">")));
    EXPECT_THAT(dom, HasSubstr("<h2>\\u{202e}LIVE\\u{2066}</h2>"));
    EXPECT_THAT(dom, Not(HasSubstr("\u202e")));
    for (const char* cell : {"<td>1006</td>", "<td>1033</td>", "<td>1077</td>", "<td>1127</td>", "<span>GAL</span>"})
        EXPECT_THAT(dom, HasSubstr(cell));
    EXPECT_THAT(dom, HasSubstr("LEIAR10"));
    EXPECT_THAT(dom, HasSubstr("caster 192.0.2.8:40001 for 5 s (standby)"));
    EXPECT_THAT(dom, HasSubstr("<polyline points="));

    // Kept beside the test binary for a look at the page as a phone shows it.
    chromium("--hide-scrollbars --window-size=420,1400 --screenshot='" + test::artefact_path("status-page.png").string() + "'",
             server.port());
}

}  // namespace
}  // namespace tarnvale::stats

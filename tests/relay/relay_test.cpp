#include "relay/relay.hpp"

#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "runtime/base64.hpp"
#include "settings/settings.hpp"
#include "sources/sources.hpp"
#include "support/frames.hpp"
#include "support/hub.hpp"
#include "support/io_thread.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "support/process.hpp"
#include "support/upstream.hpp"

namespace tarnvale::relay {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tarnvale::test::Connection;
using tarnvale::test::FakeUpstream;
using tarnvale::test::wait_until;

// The fake upstream stamps a request once it has read it: its stamps may stand this much closer
// than the relay's own.
constexpr auto stamp_slack = 20ms;

TEST(Upstream, IsReadFromAnNtripUrl) {
    const struct {
        const char* url;
        std::variant<Upstream, UrlError> expected;
    } cases[] = {
        {"ntrip://user:pass@caster.example:2102", Upstream{"caster.example", 2102, "user", "pass"}},
        {"ntrip://user:p%40ss%3Aw@10.0.0.1", Upstream{"10.0.0.1", 2101, "user", "p@ss:w"}},
        {"ntrip://caster.example:2101", Upstream{"caster.example", 2101, "", ""}},
        {"ntrips://user:pass@caster.example:2102", Upstream{"caster.example", 2102, "user", "pass", true}},
        {"http://user:pass@caster.example:2101", UrlError{"the scheme is not ntrip or ntrips"}},
        {"ntrip://user:pass@:2101", UrlError{"no host"}},
        {"ntrip://user:pass@caster.example:99999", UrlError{"invalid port number"}},
        {"ntrip://user:pass@caster.example:0", UrlError{"invalid port number"}},
        {"user:pass@caster", UrlError{"the scheme is not ntrip or ntrips"}},
        {"ntrip://a b", UrlError{"invalid URL syntax"}},
    };
    for (const auto& c : cases) {
        const auto got = parse_upstream(c.url);
        ASSERT_EQ(got.index(), c.expected.index()) << c.url;
        if (const auto* upstream = std::get_if<Upstream>(&got))
            EXPECT_EQ(*upstream, std::get<Upstream>(c.expected)) << c.url;
        else
            EXPECT_EQ(std::get<UrlError>(got).reason, std::get<UrlError>(c.expected).reason) << c.url;
    }
}

TEST(Upstream, SettingsLineMasksThePassword) {
    settings::Env env;
    env.relay_upstream = "ntrip://user:hunter2@caster.example:2101";
    EXPECT_EQ(settings::relay_line(env), R"(Relay { upstream: "ntrip://user:***@caster.example:2101" })");
    env.relay_upstream = "user:hunter2@caster.example:2101";
    EXPECT_EQ(settings::relay_line(env), R"(Relay { upstream: "***@caster.example:2101" })");
}

std::vector<std::string> names(std::string_view reply, TableLimits limits = {}) {
    auto parsed = parse_sourcetable(reply, limits);
    if (const auto* error = std::get_if<TableError>(&parsed)) return {"error: " + error->reason};
    std::vector<std::string> names;
    for (auto& listed : std::get<std::vector<Listed>>(parsed)) names.push_back(std::move(listed.name));
    return names;
}

TEST(Sourcetable, ListsRequestableNamesOfWholeLines) {
    using V = std::vector<std::string>;
    const std::string head = "SOURCETABLE 200 OK\r\nContent-Type: text/plain\r\n\r\n";
    EXPECT_EQ(names(head + "CAS;x;1\r\nSTR;A;A;RTCM 3\r\nNET;n\r\nSTR;B;B\nSTR;A;again\r\nENDSOURCETABLE\r\n"),
              (V{"A", "B"}));
    // Odd bytes, empty and over-long names are left out; nothing after the end or in an unfinished line.
    EXPECT_EQ(names(head + "STR;bad name;\r\nSTR;;\r\nSTR;caf\xc3\xa9;\r\nSTR;tab\t;\r\nSTR;" + std::string(101, 'x') +
                    ";\r\nSTR;" + std::string(100, 'y') + ";\r\nSTR;ok\r\nENDSOURCETABLE\r\nSTR;late;\r\n"),
              (V{std::string(100, 'y'), "ok"}));
    EXPECT_EQ(names(head + "STR;A;\r\nSTR;Cut"), (V{"A"}));
    EXPECT_EQ(names("HTTP/1.1 200 OK\r\nNtrip-Version: Ntrip/2.0\r\n\r\nSTR;N2;\r\n"), (V{"N2"}));
    EXPECT_EQ(names("ICY 200 OK\r\n\r\n\xd3\x00\x13"), (V{"error: the reply is not a sourcetable"}));
    EXPECT_EQ(names("HTTP/1.1 401 Unauthorized\r\n\r\nSTR;A;\r\n"), (V{"error: the reply is not a sourcetable"}));
    EXPECT_EQ(names(""), (V{"error: the reply is not a sourcetable"}));

    std::string thousands = head;
    for (int i = 0; i < 5000; ++i) thousands += fmt::format("STR;M{};\r\n", i);
    const auto bounded = names(thousands, {.max_mountpoints = 3});
    EXPECT_EQ(bounded, (V{"M0", "M1", "M2"}));
}

TEST(Sourcetable, KeepsWhetherAStreamNeedsTheRoversPosition) {
    const auto listed = parse_sourcetable(
        "SOURCETABLE 200 OK\r\n\r\n"
        "STR;VRS;Net;RTCM 3.2;1004(1);2;GPS+GLO;NET;DEU;52.52;13.40;1;1;sNTRIP;none;B;N;9600;\r\n"
        "STR;BASE;Base;RTCM 3.2;1004(1);2;GPS;NET;DEU;52.52;13.40;0;0;sNTRIP;none;B;N;9600;\r\n"
        "STR;BLANKS;;;;;;;;0;0; 1 ;0\r\n"
        "STR;TWO;;;;;;;;0;0;2;0\r\n"
        "STR;SHORT;Short;RTCM 3\r\n"
        "STR;LAST;;;;;;;;0;0;1\r\n"
        "ENDSOURCETABLE\r\n");
    ASSERT_TRUE(std::holds_alternative<std::vector<Listed>>(listed));
    EXPECT_EQ(std::get<std::vector<Listed>>(listed),
              (std::vector<Listed>{{"VRS", true}, {"BASE", false}, {"BLANKS", true}, {"TWO", false}, {"SHORT", false},
                                   {"LAST", true}}));
}

TEST(Backoff, DoublesToTheLongestWithAQuarterOfJitter) {
    for (std::uint32_t seed : {1u, 2u, 3u, 12345u}) {
        Backoff backoff(1s, 60s, seed);
        std::vector<std::chrono::milliseconds> pauses;
        for (int i = 0; i < 9; ++i) pauses.push_back(backoff.next());
        const std::chrono::milliseconds bases[] = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s};
        for (std::size_t i = 0; i < pauses.size(); ++i) {
            EXPECT_GE(pauses[i], bases[i]) << "seed " << seed << " attempt " << i;
            EXPECT_LE(pauses[i], bases[i] + bases[i] / 4) << "seed " << seed << " attempt " << i;
        }
        backoff.reset();
        EXPECT_LE(backoff.next(), 1250ms);
    }
    // Pulls that fail together spread out.
    Backoff a(1s, 60s, 1), b(1s, 60s, 2);
    std::vector<std::chrono::milliseconds> sa, sb;
    for (int i = 0; i < 8; ++i) sa.push_back(a.next()), sb.push_back(b.next());
    EXPECT_NE(sa, sb);
}

class Relay : public testing::Test {
protected:
    static constexpr auto linger = 400ms;

    static RelayOptions quick() {
        RelayOptions options;
        options.times = {.refresh = 60s, .early_refresh = 200ms, .table_limit = 2s, .linger = linger, .poll = 20ms,
                         .first_retry = 100ms, .longest_retry = 400ms, .stable_stream = 60s,
                         .pull = {.no_data_limit = 5s, .connect_limit = 2s, .response_limit = 2s}};
        return options;
    }

    void start(std::string table, std::set<std::string> refused = {}) {
        upstream_.emplace(std::move(table), std::move(refused));
        start_relay(*hub_, url(upstream_->port()), quick());
    }

    std::string url(unsigned short port) const { return fmt::format("ntrip://user:{}@127.0.0.1:{}", password, port); }

    bool listed(const std::string& mount) { return hub_->registry().copy_source_table().contains(mount); }

    // The bytes published on `receiver` until `size` have come (or the deadline).
    static std::string published(sources::BatchReceiver& receiver, std::size_t size) {
        std::string out;
        wait_until(10s, [&] {
            while (auto item = receiver.try_recv())
                if (auto* batch = std::get_if<rtcm::SharedBatch>(&*item))
                    out.append((*batch)->bytes.begin(), (*batch)->bytes.end());
            return out.size() >= size;
        });
        return out;
    }

    const std::string password = "pa55word";
    std::shared_ptr<test::LogCapture> log_ = test::LogCapture::install("info");
    std::unique_ptr<hub::Hub> hub_ = test::make_hub();
    test::IoThread io_;
    std::optional<FakeUpstream> upstream_;  // last: its streams close before the hub goes
};

TEST_F(Relay, PullsOnDemandOnceForAllSubscribersAndStopsAfterTheLastLeaves) {
    auto& registry = hub_->registry();
    // A local source of a name the upstream lists too.
    const auto local = registry.add_source("LOCAL", stats::SourceKind::caster, "192.0.2.1:1");
    start("STR;A;\r\nSTR;LOCAL;\r\nSTR;bad name;\r\nENDSOURCETABLE\r\n");
    ASSERT_TRUE(wait_until(5s, [&] { return listed("A"); }));
    EXPECT_FALSE(listed("bad name"));

    registry.add_subscriber("LOCAL");
    registry.add_subscriber("UNLISTED");
    auto receiver = registry.subscribe("A", io_.executor());
    registry.add_subscriber("A");
    registry.add_subscriber("A");
    auto stream = upstream_->take_stream("A");
    ASSERT_TRUE(stream) << "no pull started";
    const auto frame = test::make_frame(1005, 19);
    stream->connection.send(std::string(frame.begin(), frame.end()));
    EXPECT_EQ(published(receiver, frame.size()), std::string(frame.begin(), frame.end()));

    registry.remove_subscriber("A");
    registry.remove_subscriber("A");
    const auto released = Clock::now();
    ASSERT_TRUE(stream->connection.wait_closed(5s)) << "the pull outlived its subscribers";
    EXPECT_GE(Clock::now() - released, linger);
    EXPECT_TRUE(listed("A")) << "still listed after the pull";
    EXPECT_EQ(upstream_->requests("A").size(), 1u) << "one pull shared by both subscribers";
    EXPECT_TRUE(upstream_->requests("LOCAL").empty()) << "a local source is never relayed";
    EXPECT_TRUE(upstream_->requests("UNLISTED").empty());
    // A subscriber of a name the upstream lacks asks for the table again, no sooner than allowed.
    ASSERT_TRUE(wait_until(5s, [&] { return upstream_->requests("").size() >= 3; }));
    const auto tables = upstream_->requests("");
    EXPECT_GE(tables[2] - tables[1], 200ms - stamp_slack);
}

TEST_F(Relay, RetriesARefusingUpstreamWithBackoffAndNeverLogsThePassword) {
    start("STR;R;\r\nENDSOURCETABLE\r\n", {"R"});
    ASSERT_TRUE(wait_until(5s, [&] { return listed("R"); }));
    hub_->registry().add_subscriber("R");
    ASSERT_TRUE(wait_until(10s, [&] { return upstream_->requests("R").size() >= 5; }));
    const auto attempts = upstream_->requests("R");
    const std::chrono::milliseconds least[] = {100ms, 200ms, 400ms, 400ms};
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_GE(attempts[i + 1] - attempts[i], least[i] - stamp_slack) << "retry " << i + 1;

    const auto failure = fmt::format("Relay of R from 127.0.0.1:{} failed: ", upstream_->port());
    std::size_t failures = 0, masked_echoes = 0;
    const auto basic = runtime::base64_encode("user:" + password);
    for (const auto& line : log_->messages()) {
        EXPECT_EQ(line.find(password), std::string::npos) << line;
        EXPECT_EQ(line.find(basic), std::string::npos) << line;
        if (line.starts_with(failure)) ++failures;
        if (line.find("Authorization: Basic ***") != std::string::npos) ++masked_echoes;
    }
    EXPECT_GE(failures, 4u);
    EXPECT_GE(masked_echoes, 4u) << "the upstream's echo of the request reached no line";
}

TEST_F(Relay, AStalledOrGarbledSourcetableLeavesTheListAsItWas) {
    test::FakeCaster caster;
    auto options = quick();
    options.times.table_limit = 300ms;
    start_relay(*hub_, url(caster.port()), options);
    const auto serve = [&](std::string_view reply, bool hold) -> std::optional<Connection> {
        auto table = caster.accept();
        if (!table || !table->read_until("\r\n\r\n")) return std::nullopt;
        table->send(reply);
        if (hold) return table;
        return std::nullopt;
    };
    serve("SOURCETABLE 200 OK\r\n\r\nSTR;A;\r\nENDSOURCETABLE\r\n", false);
    ASSERT_TRUE(wait_until(5s, [&] { return listed("A"); }));
    hub_->registry().add_subscriber("B");  // asks for the table again, soon

    const auto stalled = serve("SOURCETABLE 200 OK\r\n\r\nSTR;B;\r\nSTR;", true);
    const auto address = fmt::format("127.0.0.1:{}", caster.port());
    EXPECT_TRUE(log_->wait_for(fmt::format("The sourcetable of {} did not arrive within 0.3 s", address)));
    serve("\xd3\x00\x13garbage\r\n\r\nSTR;B;\r\n", false);
    EXPECT_TRUE(log_->wait_for(fmt::format("Failed to fetch the sourcetable of {}: the reply is not a sourcetable", address)));
    EXPECT_TRUE(listed("A"));
    EXPECT_FALSE(listed("B"));
}

}  // namespace
}  // namespace tarnvale::relay

/*
 * Drives a registry that keeps, by mountpoint name, a broadcast channel, subscriber counts,
 * listing times, a last position and the sources feeding that name. A source joins through
 * add_source, which hands back a Feed; its reads are offered to admit, which tells whether to
 * forward them, and the end of the Feed takes the source out again. Time is an argument of admit,
 * so takeovers after a silence need no sleeping. Inside a test the order of calls matters, since
 * later expectations build on which source is active by then.
 */
#include "sources/sources.hpp"

#include <barrier>

#include <gtest/gtest.h>

#include "support/frames.hpp"
#include "support/log_capture.hpp"

namespace tarnvale::sources {
namespace {

rtcm::SharedBatch batch_of(std::uint8_t byte) {
    auto b = std::make_shared<rtcm::FrameBatch>();
    b->bytes = {byte};
    b->ends = {1};
    return b;
}

// send returns how many receivers it reached. A result of 1 for "ABC" while the lower-case
// receiver stays empty shows that names are not folded to one case before the lookup.
TEST(SourceRegistry, NamesAreExactKeysWithTheirOwnChannels) {
    boost::asio::io_context ioc;
    SourceRegistry registry;
    auto upper = registry.subscribe("ABC", ioc.get_executor());
    auto lower = registry.subscribe("abc", ioc.get_executor());
    auto empty = registry.subscribe("", ioc.get_executor());
    EXPECT_EQ(registry.get_sender("ABC").send(batch_of(1)), 1u);
    EXPECT_EQ(registry.get_sender("").send(batch_of(2)), 1u);
    EXPECT_TRUE(upper.try_recv());
    EXPECT_FALSE(lower.try_recv());
    EXPECT_TRUE(empty.try_recv());
}

TEST(SourceRegistry, ConcurrentFirstSubscribersShareOneChannel) {
    boost::asio::io_context ioc;
    SourceRegistry registry;
    constexpr int threads = 8;
    // Holds the threads back until all 8 have arrived, so that their first subscriptions to a name
    // without a channel run into each other.
    std::barrier start(threads);
    std::vector<std::optional<BatchReceiver>> receivers(threads);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
        pool.emplace_back([&, i] {
            start.arrive_and_wait();
            receivers[i].emplace(registry.subscribe("NEW", ioc.get_executor()));
        });
    // The receivers may be read only after the joins, which make the threads' writes visible here.
    for (auto& t : pool) t.join();
    // One send reaches 8 receivers only if the racing threads ended up on one channel; had a late
    // one replaced it, the count would be lower.
    EXPECT_EQ(registry.get_sender("NEW").send(batch_of(1)), static_cast<std::size_t>(threads));
    for (auto& r : receivers) EXPECT_TRUE(r->try_recv());
}

TEST(SourceRegistry, SubscriberCountsGoUpAndDown) {
    SourceRegistry registry;
    registry.add_subscriber("M");
    registry.add_subscriber("M");
    registry.remove_subscriber("M");
    EXPECT_EQ(registry.copy_subscriber_table().at("M"), 1u);
    // Down from 1 to 0. The third removal below then finds no entry and must neither create one
    // nor wrap a count below zero.
    registry.remove_subscriber("M");
    EXPECT_FALSE(registry.copy_subscriber_table().contains("M")) << "the entry goes at zero";
    registry.remove_subscriber("M");
    EXPECT_TRUE(registry.copy_subscriber_table().empty()) << "a missing entry stays missing";
}

TEST(SourceRegistry, SourcesComeAndGoWhilePositionsStay) {
    SourceRegistry registry;
    const auto before = now_millis();
    registry.touch_source("M");
    registry.set_position("M", {52.1, 4.3, 10.0});
    registry.set_position("M", {52.2, 4.4, 11.0});
    const auto sources = registry.copy_source_table();
    ASSERT_TRUE(sources.contains("M"));
    EXPECT_GE(sources.at("M"), before);
    // Removing a source takes only the listing: with no call to release the position stays, and it
    // is the second one set, since set_position replaces.
    registry.remove_source("M");
    registry.remove_source("never there");
    EXPECT_TRUE(registry.copy_source_table().empty());
    EXPECT_EQ(registry.get_position("M"), (StationPosition{52.2, 4.4, 11.0}));
    EXPECT_FALSE(registry.get_position("other"));
}

using namespace std::chrono_literals;
using stats::SourceKind;
using test::Bytes;
using test::concat;
using test::make_frame;
using test::make_position_frame;

// Who each source of `mount` is, the active one first: "peer" or "peer (standby)".
std::vector<std::string> sources_of(const SourceRegistry& registry, std::string_view mount) {
    std::vector<std::string> out;
    const auto all = registry.copy_sources(stats::Clock::now());
    if (const auto it = all.find(mount); it != all.end())
        for (const auto& source : it->second) out.push_back(source.peer + (source.standby ? " (standby)" : ""));
    return out;
}

TEST(SourceRegistry, OneSourceAtATimeTheOldestStandbyTakingOverWithItsLastPosition) {
    const auto log = test::LogCapture::install("info");
    SourceRegistry registry;
    const auto t0 = stats::Clock::now();
    std::optional<Feed> first(registry.add_source("M", SourceKind::caster, "10.0.0.1:1"));
    auto second = registry.add_source("M", SourceKind::caster, "10.0.0.2:2");
    auto third = registry.add_source("M", SourceKind::caster, "10.0.0.3:3");
    EXPECT_EQ(third.others(), (std::vector<std::string>{"10.0.0.1:1", "10.0.0.2:2"}));
    EXPECT_EQ(sources_of(registry, "M"),
              (std::vector<std::string>{"10.0.0.1:1", "10.0.0.2:2 (standby)", "10.0.0.3:3 (standby)"}));
    const auto data = make_frame(1042);
    const auto older = make_position_frame(1005, 1, 2, 3), newer = make_position_frame(1006, 4, 5, 6);
    const auto third_position = make_position_frame(1005, 7, 8, 9);

    // The active source's stream starts afresh once, then goes on.
    auto admitted = registry.admit(*first, data, t0);
    EXPECT_TRUE(admitted.forward && admitted.scanner && admitted.lead.empty());
    admitted = registry.admit(*first, data, t0 + 1s);
    EXPECT_TRUE(admitted.forward && !admitted.scanner);

    // Standby reads are dropped; the last 1005/1006 is kept, also when split over reads.
    const auto last = concat({newer, data});
    EXPECT_FALSE(registry.admit(second, concat({older, data}), t0 + 1s).forward);
    EXPECT_FALSE(registry.admit(second, std::span(last).first(10), t0 + 2s).forward);
    EXPECT_FALSE(registry.admit(second, std::span(last).subspan(10), t0 + 2s).forward);
    EXPECT_FALSE(registry.admit(third, concat({third_position, data}), t0 + 2s).forward);

    // The active one leaves: the oldest standby takes over, its stream led by its last position.
    first.reset();
    EXPECT_EQ(log->count(R"(Mountpoint "M": 10.0.0.2:2 takes over from 10.0.0.1:1, which left)"), 1u);
    EXPECT_EQ(sources_of(registry, "M"), (std::vector<std::string>{"10.0.0.2:2", "10.0.0.3:3 (standby)"}));
    admitted = registry.admit(second, data, t0 + 3s);
    // A scanner comes with the first read after a takeover, as a frame the previous source left
    // half sent cannot be completed by this one's bytes.
    EXPECT_TRUE(admitted.forward && admitted.scanner);
    EXPECT_EQ(admitted.lead, newer);
    admitted = registry.admit(second, data, t0 + 4s);
    EXPECT_TRUE(admitted.forward && !admitted.scanner && admitted.lead.empty());

    // The active one falls silent: a standby takes over at its first read after the silence.
    EXPECT_FALSE(registry.admit(third, data, t0 + 13s + 999ms).forward);
    admitted = registry.admit(third, data, t0 + 14s);
    EXPECT_TRUE(admitted.forward && admitted.scanner);
    EXPECT_EQ(admitted.lead, third_position);
    EXPECT_EQ(log->count(R"(Mountpoint "M": 10.0.0.3:3 takes over from 10.0.0.2:2, silent for 10 s)"), 1u);
    EXPECT_FALSE(registry.admit(second, data, t0 + 15s).forward) << "the silent one is standby now";
    EXPECT_EQ(sources_of(registry, "M"), (std::vector<std::string>{"10.0.0.3:3", "10.0.0.2:2 (standby)"}));

    // A shorter silence, for tests.
    registry.set_takeover_silence(100ms);
    // The third source last sent at t0 + 14 s, so it has been silent for 1.1 s: below the earlier
    // 10 s, above the 100 ms just set.
    EXPECT_TRUE(registry.admit(second, data, t0 + 15s + 100ms).forward);
}

TEST(SourceRegistry, TheRelaysPullFeedsANameOnlyWhileNoLocalSourceDoes) {
    SourceRegistry registry;
    const auto t0 = stats::Clock::now();
    const auto data = make_frame(1042);
    registry.list_relayed("R");
    auto pull = registry.add_source("R", SourceKind::gateway, "origin:2101", true);
    EXPECT_TRUE(registry.admit(pull, data, t0).forward);
    EXPECT_FALSE(registry.fed_locally("R"));

    // A local source comes: it is active at once, and the pull's reads are dropped, however
    // long the local one is silent.
    std::optional<Feed> local(registry.add_source("R", SourceKind::caster, "10.0.0.1:1"));
    EXPECT_TRUE(local->others().empty()) << "the pull is no station of its own";
    EXPECT_TRUE(registry.fed_locally("R"));
    EXPECT_FALSE(registry.admit(pull, data, t0 + 1s).forward);
    auto admitted = registry.admit(*local, data, t0 + 1s);
    EXPECT_TRUE(admitted.forward && admitted.scanner);
    // The local source has been silent for 3599 s, far beyond the 10 s after which another local
    // source would take over; the pull gets no such turn.
    EXPECT_FALSE(registry.admit(pull, data, t0 + 1h).forward);
    EXPECT_EQ(sources_of(registry, "R"), (std::vector<std::string>{"10.0.0.1:1", "origin:2101 (standby)"}));

    // It leaves: the name stays listed and the pull feeds it again, afresh.
    local.reset();
    EXPECT_TRUE(registry.is_listed("R"));
    EXPECT_FALSE(registry.fed_locally("R"));
    // The very time that was refused above: what changed is that the local source left, not how
    // long it was silent.
    admitted = registry.admit(pull, data, t0 + 1h);
    EXPECT_TRUE(admitted.forward && admitted.scanner);
}

TEST(SourceRegistry, AStationsNameGoesWithItsLastSourceUnlessTheRelayOrTheSettingsListIt) {
    SourceRegistry registry;
    const struct {
        const char* name;
        SourceKind kind;
        bool relay_lists;
        bool stays_listed;
    } cases[] = {
        {"station", SourceKind::caster, false, false},
        {"relayed station", SourceKind::caster, true, true},
        {"udp", SourceKind::udp, false, true},
        {"gateway", SourceKind::gateway, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.relay_lists) registry.list_relayed(c.name);
        std::optional<Feed> one(registry.add_source(c.name, c.kind, "10.0.0.1:1"));
        std::optional<Feed> two(registry.add_source(c.name, c.kind, "10.0.0.2:2"));
        one.reset();
        EXPECT_TRUE(registry.is_listed(c.name));
        two.reset();
        EXPECT_EQ(registry.is_listed(c.name), c.stays_listed);
        EXPECT_TRUE(sources_of(registry, c.name).empty());
    }

    // The relay stops listing a name it pulls: the name goes with the pull.
    registry.list_relayed("P");
    std::optional<Feed> pull(registry.add_source("P", SourceKind::gateway, "origin:2101", true));
    // The running pull keeps the name listed past this call; Q below has no pull, so there the
    // same call unlists at once.
    registry.unlist_relayed("P");
    EXPECT_TRUE(registry.is_listed("P"));
    pull.reset();
    EXPECT_FALSE(registry.is_listed("P"));
    registry.list_relayed("Q");
    registry.unlist_relayed("Q");
    EXPECT_FALSE(registry.is_listed("Q"));
}

TEST(SourceRegistry, ChannelsAndPositionsGoWhenNothingUsesThem) {
    boost::asio::io_context ioc;
    SourceRegistry registry;
    // The registry holds at most this one name's channel when this is called, so a count of zero
    // means that the release dropped it.
    const auto released = [&](std::string_view mount) {
        registry.release(mount);
        return registry.channel_count() == 0;
    };
    {
        auto receiver = registry.subscribe("M", ioc.get_executor());
        EXPECT_FALSE(released("M")) << "a receiver uses it";
    }
    {
        const auto sender = registry.get_sender("M");
        EXPECT_FALSE(released("M")) << "a sender uses it";
        registry.set_position("M", {52.1, 4.3, 10.0});
        registry.touch_source("M");
        EXPECT_FALSE(released("M")) << "it is listed";
        // Undoes touch_source; the sender goes at the end of this scope, so that nothing holds the
        // name when release is next called.
        registry.remove_source("M");
    }
    EXPECT_TRUE(released("M"));
    // Unlike remove_source on its own, a release that drops the channel drops the position too.
    EXPECT_FALSE(registry.get_position("M"));
    EXPECT_TRUE(released("never used"));
}

}  // namespace
}  // namespace tarnvale::sources

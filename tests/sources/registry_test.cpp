#include "sources/sources.hpp"

#include <barrier>

#include <gtest/gtest.h>

namespace tarnvale::sources {
namespace {

rtcm::SharedBatch batch_of(std::uint8_t byte) {
    auto b = std::make_shared<rtcm::FrameBatch>();
    b->bytes = {byte};
    b->ends = {1};
    return b;
}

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
    std::barrier start(threads);
    std::vector<std::optional<BatchReceiver>> receivers(threads);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
        pool.emplace_back([&, i] {
            start.arrive_and_wait();
            receivers[i].emplace(registry.subscribe("NEW", ioc.get_executor()));
        });
    for (auto& t : pool) t.join();
    EXPECT_EQ(registry.get_sender("NEW").send(batch_of(1)), static_cast<std::size_t>(threads));
    for (auto& r : receivers) EXPECT_TRUE(r->try_recv());
}

TEST(SourceRegistry, SubscriberCountsGoUpAndDown) {
    SourceRegistry registry;
    registry.add_subscriber("M");
    registry.add_subscriber("M");
    registry.remove_subscriber("M");
    EXPECT_EQ(registry.copy_subscriber_table().at("M"), 1u);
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
    registry.remove_source("M");
    registry.remove_source("never there");
    EXPECT_TRUE(registry.copy_source_table().empty());
    EXPECT_EQ(registry.get_position("M"), (StationPosition{52.2, 4.4, 11.0}));
    EXPECT_FALSE(registry.get_position("other"));
}

TEST(SourceRegistry, AMountpointIsListedWhileAnyConnectionIsItsSource) {
    SourceRegistry registry;
    EXPECT_TRUE(registry.add_source("M", "10.0.0.1:1").empty());
    EXPECT_EQ(registry.add_source("M", "10.0.0.2:2"), (std::vector<std::string>{"10.0.0.1:1"}));
    EXPECT_EQ(registry.add_source("M", "10.0.0.1:1"), (std::vector<std::string>{"10.0.0.1:1", "10.0.0.2:2"}));
    registry.remove_source("M", "10.0.0.1:1");
    registry.remove_source("M", "10.0.0.2:2");
    registry.remove_source("M", "not a source");
    EXPECT_TRUE(registry.is_listed("M"));
    registry.remove_source("M", "10.0.0.1:1");
    EXPECT_FALSE(registry.is_listed("M"));
    registry.remove_source("M", "10.0.0.1:1");
    EXPECT_TRUE(registry.add_source("M", "10.0.0.3:3").empty()) << "a source that left is forgotten";
}

TEST(SourceRegistry, ChannelsAndPositionsGoWhenNothingUsesThem) {
    boost::asio::io_context ioc;
    SourceRegistry registry;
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
        registry.remove_source("M");
    }
    EXPECT_TRUE(released("M"));
    EXPECT_FALSE(registry.get_position("M"));
    EXPECT_TRUE(released("never used"));
}

}  // namespace
}  // namespace tarnvale::sources

#include "runtime/sharded_map.hpp"

#include <gtest/gtest.h>

namespace tarnvale::runtime {
namespace {

TEST(ShardedMap, ShardCountIsAPowerOfTwoAndKeysAreExactBytes) {
    EXPECT_EQ(ShardedMap<int>(5).shard_count(), 8u);
    EXPECT_GE(default_shard_count(), 4u * std::max(1u, std::thread::hardware_concurrency()));
    EXPECT_TRUE(std::has_single_bit(default_shard_count()));

    ShardedMap<int> map(4);
    for (std::string_view key : {std::string_view("ABC"), std::string_view("abc"), std::string_view("ABC "), std::string_view(""), std::string_view("A\0B", 3)})
        map.update(key, [&](auto& m) { m.emplace(key, static_cast<int>(key.size())); });
    EXPECT_EQ(map.snapshot().size(), 5u);
    EXPECT_EQ(map.read(std::string_view("A\0B", 3), [](const int* v) { return v ? *v : -1; }), 3);
    EXPECT_EQ(map.read("A", [](const int* v) { return v ? *v : -1; }), -1);
}

}  // namespace
}  // namespace tarnvale::runtime

#include "caster/roster.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace tarnvale::caster {
namespace {

// A reload's recheck is posted to each source's thread and runs there later; by then the source
// may have gone and another taken its place, on another thread.
TEST(SourceRoster, ARecheckReachesOnlyTheSourceItWasPostedFor) {
    boost::asio::io_context first, second;
    SourceRoster roster;
    int gone_calls = 0, newer_calls = 0;
    auto gone = std::make_shared<const SourceRoster::Recheck>([&] { ++gone_calls; });
    roster.add(gone, first.get_executor());
    roster.recheck_all();
    gone.reset();
    auto newer = std::make_shared<const SourceRoster::Recheck>([&] { ++newer_calls; });
    roster.add(newer, second.get_executor());
    first.run();
    second.run();
    EXPECT_EQ(gone_calls, 0) << "a recheck reached a source that had gone";
    EXPECT_EQ(newer_calls, 0) << "a recheck posted before it joined reached it";

    roster.recheck_all();
    first.restart();
    second.restart();
    first.run();
    second.run();
    EXPECT_EQ(gone_calls, 0);
    EXPECT_EQ(newer_calls, 1);
}

}  // namespace
}  // namespace tarnvale::caster

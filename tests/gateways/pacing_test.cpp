/*
 * Feeds events to Pacing one at a time and checks both results of resume: the line it logs and the
 * next step, with its pause where there is one. No socket or timer takes part, so pauses are
 * compared as values and not waited for.
 */
#include "gateways/pacing.hpp"

#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

namespace tarnvale::gateways {
namespace {

namespace event = pull::event;
using pull::Event;

TEST(Pacing, LogsEachEventAndPicksTheNextStep) {
    using Step = Pacing::Step;
    using namespace std::chrono_literals;
    std::ostringstream logged;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(logged);
    sink->set_pattern("%l %v");
    // Default times: the rows below expect 5 s after a failure, 1 s after a stream has ended and
    // 60 s in the silence message, so a changed default changes this table.
    Pacing pacing("M3", "192.0.2.10:2101", GatewayTimes{}, std::make_shared<spdlog::logger>("tarnvale::mobile", sink));

    const struct {
        Event event;
        Pacing::Next next;
        const char* line;
    } cases[] = {
        {event::Failed{"Connection refused"}, {Step::pause, 5s}, "error Connection refused (gateway M3 at 192.0.2.10:2101)"},
        {event::Paused{}, {Step::connect}, nullptr},
        {event::Connected{}, {Step::authenticate}, "info Connected to Mobile RTK Server 192.0.2.10:2101"},
        {event::Failed{"Invalid response from server: x"}, {Step::pause, 5s}, "error Invalid response from server: x (gateway M3 at 192.0.2.10:2101)"},
        {event::Accepted{}, {Step::stream}, "info Authentication success"},
        {event::ServerClosed{}, {Step::pause, 1s}, "info Connection closed by the Mobile RTK Server."},
        {event::ReadFailed{"Connection reset by peer"}, {Step::pause, 1s},
         "error Failed to read from the Mobile RTK Server: Connection reset by peer (gateway M3 at 192.0.2.10:2101)"},
        {event::Silent{}, {Step::pause, 1s},
         "error No frame received for 60 seconds. Closing connection. (gateway M3 at 192.0.2.10:2101)"},
    };
    for (const auto& c : cases) {
        // One Pacing takes all the events in order, so the text of the previous one has to go
        // first.
        logged.str("");
        EXPECT_EQ(pacing.resume(c.event), c.next);
        // A null line means that nothing may be logged.
        EXPECT_EQ(logged.str(), c.line ? std::string(c.line) + "\n" : "");
    }
}

TEST(Pacing, UsesTheGivenTimes) {
    using namespace std::chrono_literals;
    // This logger has no sink, so only the steps are checked here.
    Pacing pacing("M0", "h:1", {.retry_after_failure = 30ms, .retry_after_stream = 20ms, .no_data_limit = 1500ms},
                  std::make_shared<spdlog::logger>("tarnvale::mobile"));
    EXPECT_EQ(pacing.resume(event::Failed{"x"}), (Pacing::Next{Pacing::Step::pause, 30ms}));
    EXPECT_EQ(pacing.resume(event::Silent{}), (Pacing::Next{Pacing::Step::pause, 20ms}));
}

}  // namespace
}  // namespace tarnvale::gateways

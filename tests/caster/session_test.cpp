#include "caster/session.hpp"

#include <functional>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "access/fixtures.hpp"
#include "runtime/base64.hpp"
#include "support/frames.hpp"
#include "caster/loopback.hpp"

namespace tarnvale::caster {
namespace {

using namespace std::chrono_literals;

const SessionLimits limits{.request_timeout = 10s, .source_silence = 60s};
const Clock::time_point start{};

std::string authorization() { return "Authorization: Basic " + runtime::base64_encode("user:s3cret:pw") + "\r\n"; }

// A rover's request as sent by a real NTRIP client, and a station's with stream data behind it.
std::string rover_request(std::string_view mountpoint) {
    return fmt::format("GET /{} HTTP/1.0\r\nUser-Agent: NTRIP RTKLIB/2.4.3\r\n{}\r\n", mountpoint, authorization());
}
const std::string station_request = "SOURCE s3cret:pw /BASE\r\nSource-Agent: NTRIP RTKLIB/2.4.3\r\nSTR: \r\n\r\n";

Session make_session() { return Session("192.0.2.1:4000", limits, (test::captured_log(), logging::get("tarnvale::tcp")), start); }

// The verifier of these tests: one account, "user" with "s3cret:pw", with every right.
access::Outcome check(const step::Verify& verify) {
    const bool known = verify.user.value_or("user") == "user" && verify.password == "s3cret:pw";
    return known ? access::Outcome{access::Verdict::accepted, "user"} : access::Outcome{access::Verdict::wrong_credentials, {}};
}

// Steps as text, the date of an answer blanked.
std::vector<std::string> describe(std::span<const Step> steps) {
    std::vector<std::string> out;
    for (const auto& step : steps) {
        std::string text;
        if (const auto* answer = std::get_if<step::Answer>(&step))
            text = "answer " + std::regex_replace(answer->bytes, std::regex("Date: [^\r]*"), "Date: *");
        else if (const auto* mount = std::get_if<step::Mount>(&step))
            text = "mount " + mount->mountpoint;
        else if (const auto* unmount = std::get_if<step::Unmount>(&step))
            text = "unmount " + unmount->mountpoint;
        else if (const auto* subscribe = std::get_if<step::Subscribe>(&step))
            text = "subscribe " + subscribe->mountpoint;
        else if (const auto* unsubscribe = std::get_if<step::Unsubscribe>(&step))
            text = "unsubscribe " + unsubscribe->mountpoint;
        else if (const auto* sourcetable = std::get_if<step::SendSourcetable>(&step))
            text = fmt::format("sourcetable ntrip2={}", sourcetable->ntrip2);
        else if (const auto* close = std::get_if<step::Close>(&step))
            text = "close " + close->line;
        else if (const auto* ingest = std::get_if<step::Ingest>(&step))
            text = "ingest " + ingest->mountpoint + " " + std::string(ingest->bytes.begin(), ingest->bytes.end());
        else if (const auto* refuse = std::get_if<step::Refuse>(&step))
            text = "refuse " + std::string(refuse->reason);
        else if (const auto* verify = std::get_if<step::Verify>(&step))
            text = fmt::format("verify {} {}", verify->user.value_or("(source)"), verify->mountpoint);
        out.push_back(std::move(text));
    }
    return out;
}

// The steps as text; a Verify step is answered as the connection does, with `verdict`, and the
// steps of the outcome follow.
using Verdicts = std::function<access::Outcome(const step::Verify&)>;
std::vector<std::string> play(Session& session, Steps steps, Clock::time_point at = start, const Verdicts& verdict = check) {
    std::vector<std::string> out;
    for (;;) {
        const auto verify = std::ranges::find_if(steps, [](const Step& s) { return std::holds_alternative<step::Verify>(s); });
        std::ranges::move(describe(std::span<const Step>(steps.begin(), verify)), std::back_inserter(out));
        if (verify == steps.end()) return out;
        steps = session.on_verdict(verdict(std::get<step::Verify>(*verify)), at);
    }
}

// Feeds `reads` in order; the steps of all of them, consecutive ingests of one mountpoint
// joined, so that a request fed in pieces compares with one fed whole.
std::vector<std::string> feed(Session& session, const std::vector<std::string>& reads, Clock::time_point at = start) {
    std::vector<std::string> out;
    for (auto read : reads) {
        const auto steps = play(session, session.on_read(std::span(reinterpret_cast<std::uint8_t*>(read.data()), read.size()), at), at);
        for (const auto& s : steps) {
            const auto prefix = s.substr(0, s.find(' ', s.find(' ') + 1) + 1);  // "ingest <mountpoint> "
            if (s.starts_with("ingest ") && !out.empty() && out.back().starts_with(prefix))
                out.back() += s.substr(prefix.size());
            else
                out.push_back(s);
        }
    }
    return out;
}

TEST(Session, RequestsCutAtEveryByteMeanWhatTheyMeanWhole) {
    const auto frame_bytes = test::make_frame(1005, 19);
    const std::string frame(frame_bytes.begin(), frame_bytes.end());
    const struct {
        const char* name;
        std::string read;
        std::vector<std::string> steps;
    } cases[] = {
        {"download", rover_request("RTCM32"),
         {"subscribe RTCM32", "answer ICY 200 OK\r\nDate: *\r\n\r\n"}},
        {"upload with stream data behind its head", station_request + frame,
         {"mount BASE", "answer ICY 200 OK\r\n", "ingest BASE " + frame}},
        {"sourcetable", "GET / HTTP/1.1\r\nUser-Agent: NTRIP gpsd/3.22\r\nHost: 127.0.0.1\r\n\r\n", {"sourcetable ntrip2=false"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto whole = make_session();
        EXPECT_EQ(feed(whole, {c.read}), c.steps);
        for (std::size_t cut = 1; cut < c.read.size(); ++cut) {
            SCOPED_TRACE(cut);
            auto session = make_session();
            EXPECT_EQ(feed(session, {c.read.substr(0, cut), c.read.substr(cut)}), c.steps);
        }
        std::vector<std::string> bytes;
        for (char b : c.read) bytes.emplace_back(1, b);
        auto byte_by_byte = make_session();
        EXPECT_EQ(feed(byte_by_byte, bytes), c.steps);
    }
}

TEST(Session, ReadsThatOnlyBeganLikeARequestAreStreamData) {
    auto session = make_session();
    feed(session, {station_request});
    // A station's bytes that begin like "GET /", then turn out to be none, are not lost.
    EXPECT_EQ(feed(session, {"GE", "Tx", "S"}), (std::vector<std::string>{"ingest BASE GETx"}));
    EXPECT_EQ(feed(session, {"OURCE! more"}), (std::vector<std::string>{"ingest BASE SOURCE! more"}));
}

TEST(Session, HeadsAreBoundedInSize) {
    const auto padded = [](std::size_t size) {
        const auto head = rover_request("M");
        const std::string pad_header = "X-Pad: \r\n";
        auto padded = head.substr(0, head.size() - 2) + "X-Pad: " + std::string(size - head.size() - pad_header.size(), 'p') + "\r\n\r\n";
        EXPECT_EQ(padded.size(), size);
        return padded;
    };
    const auto in_reads = [](const std::string& head) {
        std::vector<std::string> reads;
        for (std::size_t at = 0; at < head.size(); at += 1000) reads.push_back(head.substr(at, 1000));
        return reads;
    };
    auto largest = make_session();
    EXPECT_THAT(feed(largest, in_reads(padded(Session::max_head))), ::testing::ElementsAre("subscribe M", ::testing::_));

    auto too_large = make_session();
    EXPECT_EQ(feed(too_large, in_reads(padded(Session::max_head + 1))),
              (std::vector<std::string>{"close Closing connection from 192.0.2.1:4000: request head longer than 16384 bytes"}));
    EXPECT_TRUE(too_large.closed());

    // A head that never ends, in one read, stops at the bound too.
    auto endless = make_session();
    EXPECT_THAT(feed(endless, {"POST /" + std::string(1 << 20, 'a')}), ::testing::ElementsAre(::testing::HasSubstr("longer than")));

    const std::string longest_name(Session::max_mountpoint, 'n');
    auto longest = make_session();
    EXPECT_THAT(feed(longest, {rover_request(longest_name)}), ::testing::Contains("subscribe " + longest_name));
    auto too_long = make_session();
    EXPECT_EQ(feed(too_long, {rover_request(longest_name + "n")}), (std::vector<std::string>{"refuse malformed", "close "}));
}

TEST(Session, DeadlinesCloseWithOneLine) {
    auto idle = make_session();
    EXPECT_EQ(idle.deadline(), start + limits.request_timeout);
    EXPECT_TRUE(idle.on_timer(start + limits.request_timeout - 1ms).empty());
    EXPECT_EQ(describe(idle.on_timer(start + limits.request_timeout)),
              (std::vector<std::string>{"close Closing connection from 192.0.2.1:4000: no accepted request within 10 s"}));

    // A subscriber has no deadline until it begins a request that never ends.
    auto rover = make_session();
    feed(rover, {rover_request("M")});
    EXPECT_EQ(rover.deadline(), Clock::time_point::max());
    const auto later = start + 1h;
    feed(rover, {"GET /N HTTP/1.0\r\n"}, later);
    EXPECT_EQ(describe(rover.on_timer(later + limits.request_timeout)),
              (std::vector<std::string>{"close Closing connection from 192.0.2.1:4000: request not complete within 10 s"}));

    // A source's deadline moves with every read.
    auto station = make_session();
    feed(station, {station_request});
    feed(station, {"data"}, start + 30s);
    EXPECT_TRUE(station.on_timer(start + 60s).empty());
    EXPECT_EQ(station.deadline(), start + 90s);
    EXPECT_EQ(describe(station.on_timer(start + 90s)),
              (std::vector<std::string>{"close Closing source 192.0.2.1:4000 at BASE: no data for 60 s"}));
    EXPECT_EQ(describe(station.on_end()), (std::vector<std::string>{"unmount BASE"}));
}

TEST(Session, SourcetableClientsAreDrainedWithinBounds) {
    auto client = make_session();
    feed(client, {"GET / HTTP/1.1\r\n\r\nGET /M HTTP/1.0\r\n" + authorization() + "\r\n"});
    EXPECT_TRUE(feed(client, {std::string(Session::max_drain - 100, 'x')}).empty()) << "drained, no request after the table";
    EXPECT_THAT(feed(client, {std::string(200, 'x')}), ::testing::ElementsAre(::testing::StartsWith("close ")));

    auto slow = make_session();
    feed(slow, {"GET / HTTP/1.1\r\n\r\n"});
    EXPECT_EQ(slow.deadline(), start + Session::drain_time);
}

using access::Verdict;

// Answers every check with `verdict` for the account "user", recording what was asked.
Verdicts answer(Verdict verdict, std::vector<std::string>& asked) {
    return [verdict, &asked](const step::Verify& verify) {
        asked.push_back(describe(std::vector<Step>{verify}).front());
        return access::Outcome{verdict, "user"};
    };
}

TEST(Session, RequestsAreCheckedBeforeTheyTakeARole) {
    const auto frame_bytes = test::make_frame(1005, 19);
    const std::string frame(frame_bytes.begin(), frame_bytes.end());
    const std::string upload = "POST /BASE HTTP/1.1\r\n" + authorization() + "\r\n";
    const struct {
        const char* name;
        std::string read;
        Verdict verdict;
        std::vector<std::string> steps;
        const char* asked;
    } cases[] = {
        {"download", rover_request("M"), Verdict::accepted, {"subscribe M", "answer ICY 200 OK\r\nDate: *\r\n\r\n"}, "verify user M"},
        {"download, wrong credentials", rover_request("M"), Verdict::wrong_credentials, {"refuse wrong_credentials", "close "}, "verify user M"},
        {"download, no right", rover_request("M"), Verdict::no_right, {"refuse no_right", "close "}, "verify user M"},
        {"download, checks busy", rover_request("M"), Verdict::busy, {"refuse busy", "close "}, "verify user M"},
        {"download, address throttled", rover_request("M"), Verdict::throttled, {"refuse throttled", "close "}, "verify user M"},
        {"upload with data behind its head", upload + frame, Verdict::accepted,
         {"mount BASE", "answer HTTP/1.1 200 OK\r\n\r\n", "ingest BASE " + frame}, "verify user BASE"},
        {"SOURCE: a password only", station_request + frame, Verdict::accepted,
         {"mount BASE", "answer ICY 200 OK\r\n", "ingest BASE " + frame}, "verify (source) BASE"},
        // A refused upload of a connection without a role ends it: what follows is not looked at.
        {"upload refused, data behind it", upload + frame, Verdict::no_right, {"refuse no_right", "close "}, "verify user BASE"},
        {"upload refused, a download behind it", upload + rover_request("M"), Verdict::wrong_credentials,
         {"refuse wrong_credentials", "close "}, "verify user BASE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> asked;
        auto session = make_session();
        auto read = c.read;
        EXPECT_EQ(play(session, session.on_read(std::span(reinterpret_cast<std::uint8_t*>(read.data()), read.size()), start),
                       start, answer(c.verdict, asked)),
                  c.steps);
        EXPECT_EQ(asked.front(), c.asked);
    }
}

TEST(Session, RequestsRefusedWithoutACheckSayWhy) {
    const std::string derived[] = {"D"};
    auto with_derived = limits;
    with_derived.computed = derived;
    const struct {
        const char* name;
        std::string read;
        std::vector<std::string> steps;
    } cases[] = {
        {"a mountpoint without credentials", "GET /M HTTP/1.0\r\n\r\n", {"refuse no_credentials", "close "}},
        {"credentials not Basic", "GET /M HTTP/1.0\r\nAuthorization: Digest x\r\n\r\n", {"refuse malformed", "close "}},
        {"upload to a derived mountpoint", "POST /D HTTP/1.1\r\n" + authorization() + "\r\n", {"refuse derived_mountpoint", "close "}},
        {"SOURCE to a derived mountpoint", "SOURCE s3cret:pw D\r\n\r\n", {"refuse derived_mountpoint", "close "}},
        {"SOURCE without a mountpoint", "SOURCE s3cret:pw\r\n\r\n", {"refuse malformed", "close "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> asked;
        Session session("192.0.2.1:4000", with_derived, logging::get("tarnvale::tcp"), start);
        auto read = c.read;
        EXPECT_EQ(play(session, session.on_read(std::span(reinterpret_cast<std::uint8_t*>(read.data()), read.size()), start),
                       start, answer(Verdict::accepted, asked)),
                  c.steps);
        EXPECT_TRUE(asked.empty());
    }
}

TEST(Session, ARoleEndsWhenItsAccountLosesItsRightOrPassword) {
    const auto hash = access::hash_password("pw", access::test::cheap);
    const auto accounts = [](const std::string& text) { return access::Accounts::parse(text, {"user", "s3cret:pw"}); };
    const auto before = accounts("rover:" + hash + "::M,N\nstation:" + hash + ":BASE:\n");
    const auto as = [&](const char* account) {
        return [&, account](const step::Verify&) {
            return access::Outcome{Verdict::accepted, account, access::Accounts::hash_tag(*before.find(account))};
        };
    };
    const auto start_role = [&](Session& session, std::string read, const Verdicts& verdict) {
        play(session, session.on_read(std::span(reinterpret_cast<std::uint8_t*>(read.data()), read.size()), start), start, verdict);
    };
    auto rover = make_session();
    start_role(rover, "GET /M HTTP/1.1\r\nNtrip-Version: Ntrip/2.0\r\n" + authorization() + "\r\n", as("rover"));
    auto station = make_session();
    start_role(station, station_request, as("station"));
    auto admin = make_session();
    start_role(admin, rover_request("M"), check);

    EXPECT_TRUE(describe(rover.on_accounts_changed(before)).empty());
    EXPECT_TRUE(describe(station.on_accounts_changed(before)).empty());
    const auto after = accounts("rover:" + hash + "::N\nstation:" + access::hash_password("pw", access::test::cheap) + ":BASE:\n");
    EXPECT_EQ(describe(rover.on_accounts_changed(after)),
              (std::vector<std::string>{"unsubscribe M", "answer 0\r\n\r\n",
                                        "close Closing subscriber 192.0.2.1:4000 of M: account \"rover\" may no longer download it"}));
    EXPECT_EQ(describe(station.on_accounts_changed(after)),
              (std::vector<std::string>{"unmount BASE",
                                        "close Closing source 192.0.2.1:4000 at BASE: account \"station\" may no longer upload to it"}));
    EXPECT_TRUE(describe(admin.on_accounts_changed(after)).empty()) << "the settings' account keeps every right";
    EXPECT_TRUE(rover.on_end().empty());
}

// Whatever arrives while a request's credentials are checked, a session that it closed takes
// no role from the verdict: the role it ended stays ended, and nothing is held for the hub.
TEST(Session, EventsWhileACheckIsPendingAndTheVerdictAfterThem) {
    const auto hash = access::hash_password("pw", access::test::cheap);
    const auto accounts = [](const std::string& text) { return access::Accounts::parse(text, {"user", "s3cret:pw"}); };
    const auto before = accounts("station:" + hash + ":BASE,OTHER:\nrover:" + hash + "::M,N\n");
    const auto revoked = accounts("station:" + hash + ":OTHER:\nrover:" + hash + "::N\n");
    const auto as = [&](const char* account) {
        return access::Outcome{Verdict::accepted, account, access::Accounts::hash_tag(*before.find(account))};
    };
    const struct Role {
        const char* account;
        std::string first, second;  // the request that takes the role, and the one being checked
        std::string checked;        // its Verify step
        std::vector<std::string> taken;  // the verdict's steps when nothing closed the session
    } source{"station", station_request, "SOURCE s3cret:pw /OTHER\r\n\r\n", "verify (source) OTHER",
             {"unmount BASE", "mount OTHER", "answer ICY 200 OK\r\n"}},
      rover{"rover", rover_request("M"), rover_request("N"), "verify user N",
            {"unsubscribe M", "subscribe N", "answer ICY 200 OK\r\nDate: *\r\n\r\n"}};
    const struct {
        const char* name;
        const Role& role;
        std::function<Steps(Session&)> event;
        std::vector<std::string> steps;   // of the event
        std::vector<std::string> at_end;  // of the session's end, once it closed
    } cases[] = {
        {"a reload revokes the source's mountpoint", source, [&](Session& s) { return s.on_accounts_changed(revoked); },
         {"unmount BASE", "close Closing source 192.0.2.1:4000 at BASE: account \"station\" may no longer upload to it"}, {}},
        {"a reload revokes the rover's mountpoint", rover, [&](Session& s) { return s.on_accounts_changed(revoked); },
         {"unsubscribe M", "close Closing subscriber 192.0.2.1:4000 of M: account \"rover\" may no longer download it"}, {}},
        {"a reload that changes nothing for the source", source, [&](Session& s) { return s.on_accounts_changed(before); }, {}, {}},
        {"a reload that changes nothing for the rover", rover, [&](Session& s) { return s.on_accounts_changed(before); }, {}, {}},
        {"the hub closes on the source", source, [](Session& s) { return s.on_hub_close(); }, {"unmount BASE", "close "}, {}},
        {"the hub closes on the rover", rover, [](Session& s) { return s.on_hub_close(); }, {"unsubscribe M", "close "}, {}},
        {"the source's silence", source, [](Session& s) { return s.on_timer(start + 61s); },
         {"close Closing source 192.0.2.1:4000 at BASE: no data for 60 s"}, {"unmount BASE"}},
        {"a timer before any deadline", source, [](Session& s) { return s.on_timer(start + 1s); }, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = make_session();
        const auto verdict = [&](const step::Verify&) { return as(c.role.account); };
        std::string read = c.role.first;
        play(session, session.on_read(std::span(reinterpret_cast<std::uint8_t*>(read.data()), read.size()), start), start, verdict);
        read = c.role.second;
        ASSERT_EQ(describe(session.on_read(std::span(reinterpret_cast<std::uint8_t*>(read.data()), read.size()), start)),
                  (std::vector<std::string>{c.role.checked}));
        EXPECT_EQ(describe(c.event(session)), c.steps);
        const auto after = describe(session.on_verdict(as(c.role.account), start));
        if (session.closed()) {
            EXPECT_TRUE(after.empty()) << after.front();
            EXPECT_EQ(describe(session.on_end()), c.at_end);
        } else {
            EXPECT_EQ(after, c.role.taken);
        }
    }
}

// The read buffer is shared by the connections of an io thread: an Ingest step performed after a
// step that suspends (a write, a check) must not view it.
TEST(Session, IngestsBehindAStepThatSuspendsKeepTheirOwnBytes) {
    std::array<std::uint8_t, 8> shared{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    std::vector<std::uint8_t> elsewhere{'x', 'y'};
    const auto view = [&](std::size_t at, std::size_t size) { return std::span<const std::uint8_t>(shared).subspan(at, size); };
    Steps steps{step::Ingest{"M", view(0, 2)}, step::Answer{"ok"}, step::Ingest{"M", view(2, 3)},
                step::Ingest{"M", elsewhere}, step::Ingest{"M", view(5, 3)}};
    std::vector<std::uint8_t> kept;
    keep_shared_views(steps, shared, kept);
    shared.fill('-');  // the next read of the thread, while the answer was written
    EXPECT_EQ(describe(steps), (std::vector<std::string>{"ingest M --", "answer ok", "ingest M cde", "ingest M xy", "ingest M fgh"}));

    Steps before_any_wait{step::Ingest{"M", view(0, 8)}, step::Close{}};
    kept.clear();
    keep_shared_views(before_any_wait, shared, kept);
    EXPECT_TRUE(kept.empty()) << "nothing suspends before it: no copy";
}

TEST(Session, TheHubsCloseEndsAChunkedResponseWithItsLastChunk) {
    auto ntrip2 = make_session();
    feed(ntrip2, {"GET /M HTTP/1.1\r\nNtrip-Version: Ntrip/2.0\r\n" + authorization() + "\r\n"});
    EXPECT_EQ(describe(ntrip2.on_hub_close()), (std::vector<std::string>{"unsubscribe M", "answer 0\r\n\r\n", "close "}));
    EXPECT_TRUE(ntrip2.on_end().empty());
    auto ntrip1 = make_session();
    feed(ntrip1, {rover_request("M")});
    EXPECT_EQ(describe(ntrip1.on_hub_close()), (std::vector<std::string>{"unsubscribe M", "close "}));
}

}  // namespace
}  // namespace tarnvale::caster

/*
 * Checks the three texts rendered from a HubSnapshot: the status JSON, the Prometheus metrics and
 * the NTRIP sourcetable. The tests build snapshots by hand, mostly through stream_named and
 * hub_of, change the fields they care about, render, and compare a parsed document or exact text.
 * One table of awkward names runs through all three formats, so their different escaping rules
 * meet the same input. Some Prometheus tests also run promtool on the output and on files under
 * dist, and compare the metric names used there with those the hub writes, so they need promtool
 * and the source tree at run time.
 */
#include "stats/stats.hpp"

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/tools.hpp"

namespace tarnvale::stats {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// U+FFFD, which stands for each byte that is not UTF-8.
const std::string bad = "\xEF\xBF\xBD";

// Names a peer may choose: each must come out intact, escaped, and unable to break the view.
const struct {
    // Shown when a check fails. NamesThatWouldBreakARecordAreLeftOut also compares two of these
    // texts, so renaming the two rows with bad UTF-8 changes what that test expects.
    const char* name;
    std::string mountpoint;
    // Differs from mountpoint only where the bytes are not UTF-8. In "bad\xff\xc3(" the bytes \xff
    // and \xc3 become one U+FFFD each and the "(" survives; the five bytes of the overlong and
    // surrogate row become five.
    std::string json_text;  // as JSON reads it back
    // Backslash, double quote and line feed are escaped; a carriage return passes through raw, as
    // the Prometheus text format has no escape for it.
    std::string label;      // as a Prometheus label value
} hostile_names[] = {
    {"plain", "BASE1", "BASE1", "BASE1"},
    {"double quote", R"(say "hi")", R"(say "hi")", R"(say \"hi\")"},
    {"markup", "<script>alert(1)</script>", "<script>alert(1)</script>", "<script>alert(1)</script>"},
    {"line feed and carriage return", "a\nb\rc", "a\nb\rc", "a\\nb\rc"},
    {"backslash", R"(C:\base\)", R"(C:\base\)", R"(C:\\base\\)"},
    {"semicolon", "a;b", "a;b", "a;b"},
    {"invalid UTF-8", "bad\xff\xc3(", "bad" + bad + bad + "(", "bad" + bad + bad + "("},
    {"overlong and surrogate", "\xC0\xAF\xED\xA0\x80", bad + bad + bad + bad + bad, bad + bad + bad + bad + bad},
    {"valid UTF-8", "Zürich-東京-🛰", "Zürich-東京-🛰", "Zürich-東京-🛰"},
    {"empty", "", "", ""},
};

// Leaves the position, station id, descriptors and data age unset, which the null checks on the
// "NEW" stream rely on.
StreamSnapshot stream_named(std::string name) {
    StreamSnapshot stream;
    stream.mountpoint = std::move(name);
    stream.frames_in = 79;
    stream.bytes_in = 20000;
    // Each entry gives type, count and interval in seconds. 1033 has no interval, so the JSON must
    // show null for it.
    stream.messages = {{1006, 7, 10.0}, {1033, 7, std::nullopt}, {1077, 33, 1.0}};
    // One zero for each history point. The expected JSON spells out 60 zeros, so a change of
    // history_points must be made there too.
    stream.rate_history.assign(StreamStats::history_points, 0);
    return stream;
}

// Fills everything but the streams with fixed values that the expected texts below repeat, so a
// changed value here has to be changed there as well.
HubSnapshot hub_of(std::vector<StreamSnapshot> streams) {
    HubSnapshot hub;
    hub.version = "9.9.9";
    hub.uptime = 12.5s;
    // A fixed clock makes the derived times exact: a source 60 s old must show "since" as
    // 1700000000000 - 60000 = 1699999940000 ms.
    hub.wall_time = std::chrono::system_clock::time_point(1'700'000'000'000ms);
    hub.mountpoints = std::move(streams);
    // One gateway in each of two states, so that tarnvale_gateway_up shows both 1 and 0.
    hub.gateways = {{"M0", GatewayState::connected, 2, ""}, {"M1", GatewayState::waiting, 5, "Connection refused"}};
    // After the two flags come records published, records dropped, publish failures' neighbour
    // frames dropped, and publish failures. The four counters all differ, so two of them swapped
    // would fail the JSON comparison.
    hub.mqtt = {true, true, 41, 1, 3, 6};
    hub.refused_requests = {{"no_authorization", 3}, {"refused", 1}};
    hub.connections = {{"source", 1}, {"subscriber", 2}};
    hub.banned = {{"192.0.2.7", "connections", std::chrono::system_clock::time_point(1'700'000'600'000ms)}};
    hub.usage_records_dropped = 4;
    return hub;
}

TEST(StatusJson, NamesComeBackIntactOrWithReplacementCharacters) {
    for (const auto& c : hostile_names) {
        SCOPED_TRACE(c.name);
        auto stream = stream_named(c.mountpoint);
        stream.sources = {{SourceKind::caster, c.mountpoint, 1s}};
        stream.descriptors = Descriptors{c.mountpoint, 0, "", "", "", ""};
        auto hub = hub_of({stream});
        // The error text of a gateway is free text as well, so it gets the same treatment as a
        // name.
        hub.gateways[1].last_error = c.mountpoint;
        // parse throws on malformed JSON, so a name that broke out of its quotes fails the test
        // before any comparison.
        const auto document = nlohmann::json::parse(status_json(hub));
        const auto& text = c.json_text;
        EXPECT_EQ(document["mountpoints"][0]["mountpoint"], text);
        EXPECT_EQ(document["mountpoints"][0]["sources"][0]["peer"], text);
        EXPECT_EQ(document["mountpoints"][0]["antenna"]["descriptor"], text);
        EXPECT_EQ(document["gateways"][1]["last_error"], text);
    }
}

// Compares whole objects, so an extra, missing or renamed field fails as surely as a wrong value.
// Key order does not matter to the comparison. The first stream has everything filled in, the
// second only what stream_named sets.
TEST(StatusJson, DocumentHoldsEveryFieldWithNullsForTheUnknown) {
    auto known = stream_named("BASE1");
    // The last member marks a standby source and is false when left out, hence "standby_sources":
    // 1 for these two.
    known.sources = {{SourceKind::caster, "192.0.2.7:40000", 60s}, {SourceKind::caster, "192.0.2.8:40001", 30s, true}};
    known.subscribers = 2;
    known.subscribers_total = 5;
    known.bytes_skipped = 420;
    // In order: trim, mqtt, bad_crc.
    known.frames_dropped = {1, 2, 0};
    known.bytes_out = 40000;
    // Comes out rounded to one decimal, as 123.5.
    known.rate_bps = 123.456;
    // Yields two JSON fields: the age itself, and last_data as wall time minus age, 1700000000000
    // - 1500 = 1699999998500 ms.
    known.last_data_age = 1.5s;
    known.station_id = 25;
    // The JSON must keep all nine decimals of a degree; the sourcetable rounds the same values to
    // two.
    known.position = rtcm::StationPosition{53.344802703, -2.640493394, 88.5114};
    known.systems = {System::gps, System::glo};
    known.carrier = 2;
    known.descriptors = Descriptors{"LEIAR10         NONE", 0, "21204005", "TRIMBLE ALLOY", "Nav 6.23", "5803R40146"};
    known.other_frames = 4;
    const auto document = nlohmann::json::parse(status_json(hub_of({known, stream_named("NEW")})));

    EXPECT_EQ(document["version"], "9.9.9");
    EXPECT_EQ(document["uptime_s"], 12.5);
    EXPECT_EQ(document["time"], 1'700'000'000'000);
    EXPECT_EQ(document["mountpoints"][0], nlohmann::json::parse(R"({
        "mountpoint": "BASE1",
        "sources": [{"kind": "caster", "peer": "192.0.2.7:40000", "since": 1699999940000, "standby": false},
                    {"kind": "caster", "peer": "192.0.2.8:40001", "since": 1699999970000, "standby": true}],
        "standby_sources": 1,
        "subscribers": 2, "subscribers_total": 5,
        "frames_in": 79, "bytes_in": 20000, "bytes_skipped": 420,
        "frames_dropped": {"trim": 1, "mqtt": 2, "bad_crc": 0},
        "bytes_out": 40000,
        "rate_bps": 123.5,
        "rate_history_bps": [0,0,0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0,0,0,
                             0,0,0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0,0,0],
        "last_data": 1699999998500, "last_data_age_s": 1.5,
        "station_id": 25,
        "position": [53.344802703, -2.640493394, 88.5114],
        "systems": ["GPS", "GLO"], "carrier": 2,
        "antenna": {"descriptor": "LEIAR10         NONE", "setup_id": 0, "serial": "21204005"},
        "receiver": {"type": "TRIMBLE ALLOY", "firmware": "Nav 6.23", "serial": "5803R40146"},
        "messages": [{"type": 1006, "count": 7, "interval_s": 10.0},
                     {"type": 1033, "count": 7, "interval_s": null},
                     {"type": 1077, "count": 33, "interval_s": 1.0}],
        "other_frames": 4
    })"));
    const auto& fresh = document["mountpoints"][1];
    // Unknown values keep their key and are written as null.
    for (const char* key : {"last_data", "last_data_age_s", "station_id", "position", "antenna", "receiver"}) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(fresh[key].is_null());
    }
    EXPECT_EQ(document["gateways"], nlohmann::json::parse(R"([
        {"mountpoint": "M0", "state": "connected", "reconnects": 2, "last_error": ""},
        {"mountpoint": "M1", "state": "waiting", "reconnects": 5, "last_error": "Connection refused"}])"));
    EXPECT_EQ(document["mqtt"], nlohmann::json::parse(R"(
        {"enabled": true, "connected": true, "records_published": 41, "records_dropped": 1, "frames_dropped": 3,
         "publish_failures": 6})"));
    EXPECT_EQ(document["refused_requests"], nlohmann::json::parse(R"({"no_authorization": 3, "refused": 1})"));
    EXPECT_EQ(document["connections"], nlohmann::json::parse(R"({"source": 1, "subscriber": 2})"));
    EXPECT_EQ(document["banned"],
              nlohmann::json::parse(R"([{"address": "192.0.2.7", "what": "connections", "until": 1700000600000}])"));
    EXPECT_EQ(document["usage_records_dropped"], 4);
}

// 2^64 - 1 needs more digits than a double holds; a trip through one would print
// 18446744073709551616. The raw text is searched, so no parser can hide a loss, and the comma
// proves that the number ends there.
TEST(StatusJson, CountersNearTwoToTheSixtyFourStayExact) {
    auto stream = stream_named("BIG");
    stream.bytes_in = std::numeric_limits<std::uint64_t>::max();
    EXPECT_THAT(status_json(hub_of({stream})), HasSubstr(R"("bytes_in":18446744073709551615,)"));
}

// The process facts are read live, so tests can match the names of the process_ metrics but not
// their values.
std::string metrics_of(const HubSnapshot& hub) { return prometheus_text(hub, read_process_facts()); }

TEST(Prometheus, LabelValuesAreEscapedAndValidUtf8) {
    for (const auto& c : hostile_names) {
        SCOPED_TRACE(c.name);
        const auto text = metrics_of(hub_of({stream_named(c.mountpoint)}));
        const auto& label = c.label;
        // The leading line feed ties the match to the start of a line, and the trailing one to the
        // whole value, so 20000 cannot match the start of a longer number.
        EXPECT_THAT(text, HasSubstr("\ntarnvale_bytes_in_total{mountpoint=\"" + label + "\"} 20000\n"));
        EXPECT_THAT(text, HasSubstr("\ntarnvale_frames_in_total{mountpoint=\"" + label + "\",type=\"1077\"} 33\n"));
        // Nothing was dropped here, and the sample must still be written, as 0.
        EXPECT_THAT(text, HasSubstr("\ntarnvale_frames_dropped_total{mountpoint=\"" + label + "\",reason=\"mqtt\"} 0\n"));
    }
}

TEST(Prometheus, WritesEveryFamilyOnceWithHelpAndType) {
    auto stream = stream_named("BASE1");
    // Frames counted outside the messages list must appear under type="other".
    stream.other_frames = 9;
    stream.subscribers = 3;
    stream.sources = {{SourceKind::caster, "192.0.2.7:40000", 60s}, {SourceKind::caster, "192.0.2.8:40001", 30s, true}};
    // Only 1006 gets an age. The expected text for that family runs from its TYPE line to the "#"
    // of the next one, so it also shows that 1033 and 1077, which have no age, get no sample.
    stream.messages[0].age = Seconds(12.5);
    const auto text = metrics_of(hub_of({stream}));
    // A string that runs from a TYPE line into a sample also checks that nothing stands between
    // them. The process_ strings stop before the value, which differs from run to run.
    for (const char* line : {
             "# HELP tarnvale_frames_in_total ",
             "# TYPE tarnvale_frames_in_total counter\n",
             "tarnvale_frames_in_total{mountpoint=\"BASE1\",type=\"1006\"} 7\n",
             "tarnvale_frames_in_total{mountpoint=\"BASE1\",type=\"other\"} 9\n",
             "# TYPE tarnvale_subscribers gauge\ntarnvale_subscribers{mountpoint=\"BASE1\"} 3\n",
             "# TYPE tarnvale_standby_sources gauge\ntarnvale_standby_sources{mountpoint=\"BASE1\"} 1\n",
             "# TYPE tarnvale_message_age_seconds gauge\ntarnvale_message_age_seconds{mountpoint=\"BASE1\",type=\"1006\"} 12.5\n#",
             "tarnvale_message_interval_seconds{mountpoint=\"BASE1\",type=\"1006\"} 10\n",
             "tarnvale_connections{role=\"subscriber\"} 2\n",
             "# TYPE tarnvale_banned_addresses gauge\ntarnvale_banned_addresses 1\n",
             "# TYPE tarnvale_usage_records_dropped_total counter\ntarnvale_usage_records_dropped_total 4\n",
             "tarnvale_refused_requests_total{reason=\"no_authorization\"} 3\n",
             "tarnvale_gateway_up{mountpoint=\"M0\"} 1\ntarnvale_gateway_up{mountpoint=\"M1\"} 0\n",
             "tarnvale_mqtt_records_published_total 41\n",
             "# TYPE tarnvale_mqtt_publish_failures_total counter\ntarnvale_mqtt_publish_failures_total 6\n",
             "# TYPE process_resident_memory_bytes gauge\nprocess_resident_memory_bytes ",
             "# TYPE process_open_fds gauge\nprocess_open_fds ",
             "# TYPE process_max_fds gauge\nprocess_max_fds ",
             "# TYPE tarnvale_mqtt_enabled gauge\ntarnvale_mqtt_enabled 1\n",
             "# TYPE process_cpu_seconds_total counter\nprocess_cpu_seconds_total ",
             "# TYPE process_start_time_seconds gauge\nprocess_start_time_seconds ",
         }) {
        EXPECT_THAT(text, HasSubstr(line));
    }
}

TEST(Prometheus, ProcessFactsAreThisProcess) {
    const auto facts = read_process_facts();
    // ASSERT rather than EXPECT, because the lines below dereference these optionals.
    ASSERT_TRUE(facts.resident_memory_bytes && facts.open_fds && facts.max_fds && facts.cpu_seconds &&
                facts.start_time_seconds);
    EXPECT_GE(*facts.max_fds, *facts.open_fds);
    // Catches a wrong unit: 8 MiB given as 4 KiB pages would read 2048, far below a million.
    EXPECT_GT(*facts.resident_memory_bytes, 1e6);
    EXPECT_GE(*facts.open_fds, 3);  // at least the standard streams
    EXPECT_GE(*facts.cpu_seconds, 0);
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A second of slack keeps a coarsely rounded start time from landing after now.
    EXPECT_LT(*facts.start_time_seconds, now + 1);
    EXPECT_GT(*facts.start_time_seconds, now - 24 * 3600);  // a test process is hours old at most
}

// promtool's parser and linter accept the output, hostile names and all.
TEST(Prometheus, PromtoolAcceptsTheOutput) {
    std::vector<StreamSnapshot> streams;
    // The ten names stay distinct even after bad bytes are replaced, so no two streams end up with
    // the same labels.
    for (const auto& c : hostile_names) streams.push_back(stream_named(c.mountpoint));
    // Puts a type="other" sample into the text that promtool checks.
    streams[0].other_frames = 2;
    const auto text = metrics_of(hub_of(std::move(streams)));
    // promtool check metrics reads the metrics from standard input, so the text is passed as the
    // command's input.
    const auto result = test::run_command("promtool check metrics", text);
    EXPECT_EQ(result.status, 0) << result.output << "\n--- metrics:\n" << text;
}

// TARNVALE_SOURCE_DIR is a string literal set by the build, so the tests read the files in the
// source tree.
const std::filesystem::path dist = std::filesystem::path(TARNVALE_SOURCE_DIR) / "dist";

TEST(Prometheus, PromtoolAcceptsTheShippedScrapeConfig) {
    const auto result = test::run_command("promtool check config '" + (dist / "prometheus.yml").string() + "'", "");
    EXPECT_EQ(result.status, 0) << result.output;
}

// The metric names the hub writes, and those a text of queries names.
std::set<std::string> metrics_written() {
    // Names are taken from the TYPE lines and not from the samples, so a family with a header but
    // no sample in this small hub still counts as written.
    const auto text = metrics_of(hub_of({stream_named("BASE1")}));
    std::set<std::string> written;
    // Takes only lower-case letters and underscores, as does the pattern below; a metric name with
    // a digit in it would not be collected.
    const std::regex type_line("# TYPE ([a-z_]+) ");
    for (std::sregex_iterator m(text.begin(), text.end(), type_line), end; m != end; ++m) written.insert((*m)[1]);
    return written;
}
// Adds to names without clearing it, so a caller can gather over many expressions, and the set
// merges repeats. For example rate(tarnvale_bytes_in_total[5m]) adds tarnvale_bytes_in_total.
void collect_metric_names(const std::string& expr, std::set<std::string>& names) {
    const std::regex metric_name(R"(\b(tarnvale_[a-z_]+|process_[a-z_]+)\b)");
    for (std::sregex_iterator m(expr.begin(), expr.end(), metric_name), end; m != end; ++m) names.insert((*m)[1]);
}

// Every metric a dashboard panel queries is one the hub writes.
TEST(Prometheus, DashboardQueriesOnlyMetricsTheHubWrites) {
    std::ifstream file(dist / "grafana-dashboard.json");
    ASSERT_TRUE(file) << "dashboard missing";
    const auto dashboard = nlohmann::json::parse(file);

    std::set<std::string> queried;
    // A std::function, because the lambda calls itself and cannot name itself through an auto
    // variable. It walks the whole tree, so panels nested in rows are found at any depth.
    const std::function<void(const nlohmann::json&)> collect = [&](const nlohmann::json& node) {
        if (node.is_object() && node.contains("expr") && node["expr"].is_string())
            collect_metric_names(node["expr"].get<std::string>(), queried);
        // Looping over an object visits its values, and over an array its elements, so one loop
        // serves both.
        if (node.is_structured())
            for (const auto& child : node) collect(child);
    };
    collect(dashboard);

    // Without this floor the loop below would pass on an empty set, for instance if the queries
    // moved to a key other than "expr".
    ASSERT_GE(queried.size(), 5u) << "the dashboard queries no metrics";
    const auto written = metrics_written();
    for (const auto& name : queried) EXPECT_TRUE(written.contains(name)) << name << " is queried but never written";
}

// The shipped alerting rules load, pass their unit tests (tests/stats/alerts_test.yml: each
// rule fires when it should and stays quiet when it should not), and query only metrics the
// hub writes.
TEST(Prometheus, AlertRulesPassTheirUnitTests) {
    const auto rules = dist / "alerts.yml";
    // timeout exits with 124 when the time is up, so a hanging promtool fails the check instead of
    // blocking the run.
    const auto checked = test::run_command("timeout 60 promtool check rules '" + rules.string() + "'", "");
    EXPECT_EQ(checked.status, 0) << checked.output;
    const auto tests = std::filesystem::path(TARNVALE_SOURCE_DIR) / "tests" / "stats" / "alerts_test.yml";
    // Runs in the directory of the test file, which is then given by its bare name.
    const auto tested = test::run_command("cd '" + tests.parent_path().string() +
                                              "' && timeout 120 promtool test rules alerts_test.yml", "");
    EXPECT_EQ(tested.status, 0) << tested.output;

    std::ifstream file(rules);
    const std::string text(std::istreambuf_iterator<char>(file), {});
    std::set<std::string> queried;
    // The rules are scanned as plain text, not parsed, so a metric named in a comment or an
    // annotation must exist too.
    collect_metric_names(text, queried);
    ASSERT_GE(queried.size(), 5u) << "the rules query no metrics";
    const auto written = metrics_written();
    for (const auto& name : queried) EXPECT_TRUE(written.contains(name)) << name << " is queried but never written";
}

// Three cases: a stream with nearly everything known, one with nothing but a name, and one with
// negative coordinates and a high rate.
TEST(Sourcetable, RecordCarriesWhatTheStreamShows) {
    auto stream = stream_named("BASE1");
    // The interval goes in brackets after the type: 9.6 becomes 1033(10), 0.2 stays 1127(0.2), and
    // 1230 without an interval stands bare.
    stream.messages = {{1005, 100, 10.0}, {1033, 100, 9.6}, {1077, 999, 1.0}, {1127, 999, 0.2}, {1230, 1, std::nullopt}};
    stream.carrier = 2;
    stream.systems = {System::gps, System::bds};
    stream.position = rtcm::StationPosition{34.440106, 132.414780401, 233.36};
    // The record gives bits per second, so the rate is multiplied by 8: 612.4 * 8 = 4899.2,
    // written as 4899.
    stream.rate_bps = 612.4;
    EXPECT_EQ(str_record(stream),
              "STR;BASE1;BASE1;RTCM 3;1005(10),1033(10),1077(1),1127(0.2),1230;2;GPS+BDS;;;34.44;132.41;0;0;tarnvale;none;B;N;4899;");

    // With no position the coordinates are written as 0.00, while unknown messages and systems
    // leave their fields empty; the number of fields stays the same.
    StreamSnapshot fresh;
    fresh.mountpoint = "NEW";
    EXPECT_EQ(str_record(fresh), "STR;NEW;NEW;RTCM 3;;0;;;;0.00;0.00;0;0;tarnvale;none;B;N;0;");

    auto southwest = stream_named("SW");
    southwest.messages.clear();
    southwest.position = rtcm::StationPosition{-33.449845643, -70.681351357, 570.7687};
    // 8 * 1e6 must appear as 8000000, not in exponent form.
    southwest.rate_bps = 1e6;
    EXPECT_EQ(str_record(southwest), "STR;SW;SW;RTCM 3;;0;;;;-33.45;-70.68;0;0;tarnvale;none;B;N;8000000;");
}

// The whole table: every listed name in order, filled where the hub has statistics, bare where
// it has none, and without the names a record cannot carry.
TEST(Sourcetable, BodyListsTheListedNamesInOrder) {
    HubSnapshot hub;
    hub.mountpoints.resize(3);
    hub.mountpoints[0].mountpoint = "A";
    hub.mountpoints[1].mountpoint = "B";
    hub.mountpoints[2].mountpoint = "unlisted";
    hub.mountpoints[1].messages = {{1005, 3, 10.0}};
    hub.mountpoints[1].rate_bps = 100;
    // The names go in as C, B, A and come out sorted. C has no statistics and gets a bare record,
    // "unlisted" has statistics but is not asked for, and "bad;name" is dropped. B shows 100 * 8 =
    // 800.
    EXPECT_EQ(sourcetable_body(hub, {"C", "B", "A", "bad;name"}),
              "STR;A;A;RTCM 3;;0;;;;0.00;0.00;0;0;tarnvale;none;B;N;0;\r\n"
              "STR;B;B;RTCM 3;1005(10);0;;;;0.00;0.00;0;0;tarnvale;none;B;N;800;\r\n"
              "STR;C;C;RTCM 3;;0;;;;0.00;0.00;0;0;tarnvale;none;B;N;0;\r\n"
              "ENDSOURCETABLE\r\n");
    // Even an empty table needs its closing line, by which a client knows that the table is
    // complete.
    EXPECT_EQ(sourcetable_body(hub, {}), "ENDSOURCETABLE\r\n");
}

// A name that would break the table for every client, or that a rover could not ask for, is
// left out, not changed: a rover must send it back byte for byte.
TEST(Sourcetable, NamesThatWouldBreakARecordAreLeftOut) {
    for (const auto& c : hostile_names) {
        SCOPED_TRACE(c.name);
        const auto record = str_record(stream_named(c.mountpoint));
        // Quotes, markup, backslashes and valid UTF-8 are allowed. The string_view makes ==
        // compare the characters; two const char pointers would compare addresses.
        const bool breaks = c.mountpoint.empty() || c.mountpoint.find_first_of(";\r\n") != std::string::npos ||
                            std::string_view(c.name) == "invalid UTF-8" ||
                            std::string_view(c.name) == "overlong and surrogate";
        EXPECT_EQ(record.has_value(), !breaks);
        if (record) {
            EXPECT_EQ(record->find_first_of("\r\n"), std::string::npos);
        }
    }
    // The length is given because the literal holds a NUL; without it the string would end at
    // "nul", a harmless name.
    EXPECT_FALSE(str_record(stream_named(std::string("nul\0byte", 8))));
    EXPECT_FALSE(str_record(stream_named("tab\there")));
    // DEL is a control character too, though its code lies above the printable ASCII range and not
    // below 0x20.
    EXPECT_FALSE(str_record(stream_named("del\x7f")));
}

TEST(NearestViews, RecordMetricsAndStatus) {
    NearestSnapshot nearest;
    nearest.mountpoint = "NEAR";
    nearest.rovers = 3;
    nearest.rovers_per_base = {{"BASE1", 2}, {"BASE2", 1}};
    nearest.switches = 4;
    nearest.position = rtcm::StationPosition{47.123, 8.456, 0};
    // The distance 1.25 is exact in binary and must come out as 1.3, so halves round away from
    // zero; rounding to even would give 1.2. The second rover has no base and no position, and
    // both must become null.
    nearest.recent_rovers = {{"10.0.0.5:40312", "BASE1", 1.25, std::pair{47.1, 8.4}}, {"10.0.0.6:1", std::nullopt, 0, std::nullopt}};
    auto hub = hub_of({stream_named("BASE1")});
    hub.nearest = {nearest};

    // The nearest entry comes first, though the list names only BASE1, and its record is exactly
    // 64 characters with the line end. The 1 after the longitude is the NTRIP nmea field, which
    // asks the client to send its position; plain streams have 0.
    EXPECT_EQ(sourcetable_body(hub, {"BASE1"}).substr(0, 64),
              "STR;NEAR;NEAR;RTCM 3;;0;;;;47.12;8.46;1;0;tarnvale;none;B;N;0;\r\n");
    auto unnamed = nearest;
    unnamed.mountpoint = "a;b";
    EXPECT_FALSE(str_record(unnamed));

    const auto text = metrics_of(hub);
    EXPECT_THAT(text, HasSubstr("# TYPE tarnvale_nearest_rovers gauge\ntarnvale_nearest_rovers{mountpoint=\"NEAR\",base=\"BASE1\"} 2\n"
                                "tarnvale_nearest_rovers{mountpoint=\"NEAR\",base=\"BASE2\"} 1\n"));
    EXPECT_THAT(text, HasSubstr("# TYPE tarnvale_nearest_switches_total counter\ntarnvale_nearest_switches_total{mountpoint=\"NEAR\"} 4\n"));

    const auto document = nlohmann::json::parse(status_json(hub));
    // The position has only latitude and longitude here, without the height, and members is an
    // empty array when none are set.
    EXPECT_EQ(document["nearest"], nlohmann::json::parse(R"([{"mountpoint": "NEAR", "kind": "nearest", "position": [47.123, 8.456],
        "rovers": 3, "rovers_per_base": {"BASE1": 2, "BASE2": 1}, "switches": 4, "members": [],
        "rover_list": [{"peer": "10.0.0.5:40312", "base": "BASE1", "distance_km": 1.3, "position": [47.1, 8.4]},
                       {"peer": "10.0.0.6:1", "base": null, "distance_km": 0.0, "position": null}]}])"));
}

}  // namespace
}  // namespace tarnvale::stats

/*
 * Tests how credentials are decided, what is remembered, and what happens when no check can be
 * run. Calls to Verifier are coroutines driven on an io_context, while the Argon2 work runs on the
 * verifier's own threads. The counter argon2_checks() is the main probe: its growth tells a
 * computed answer from a remembered one. Within a test the verifier keeps its memory, so the order
 * of the checks matters.
 */
#include "access/access.hpp"

#include <thread>

#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "access/fixtures.hpp"

namespace tarnvale::access {

// GoogleTest finds this by argument-dependent lookup, so it must stand in Outcome's namespace and
// not in the unnamed one below.
void PrintTo(const Outcome& o, std::ostream* os) {
    *os << "verdict " << static_cast<int>(o.verdict) << " for \"" << o.account << "\"";
}

namespace {

namespace net = boost::asio;

// What a check decided, without the fingerprint of the hash it matched.
std::pair<Verdict, std::string> decided(const Outcome& o) { return {o.verdict, o.account}; }

const Credentials settings_account{"admin", "settings-secret"};

// The settings' account is part of every set built here, even when the text is empty.
std::shared_ptr<const Accounts> accounts_of(std::string_view text) {
    return std::make_shared<const Accounts>(Accounts::parse(text, settings_account));
}

// station uploads to MOUNT1 with "correct horse"; rover downloads anything with "battery staple".
std::shared_ptr<const Accounts> station_and_rover() {
    // Static, so the hashing is done once and all tests see the same hashes. The fields are name,
    // hash, upload mountpoints and download mountpoints: station leaves the last empty, rover the
    // third.
    static const std::string text = "station:" + std::string(test::correct_horse_hash) + ":MOUNT1:\n" +
                                    "rover:" + hash_password("battery staple", test::cheap) + "::*\n";
    return accounts_of(text);
}

// Plain defaults for the threads and queue limits; tests about full queues pass their own.
Verifier::Options cheap_options() { return {}; }

class VerifierTest : public ::testing::Test {
protected:
    // The lambda is called at once and its coroutine refers to these parameters. That holds
    // because test::run finishes it before this function returns.
    Outcome check(std::string user, std::string password, Direction direction, std::string mount) {
        return test::run(ioc_, [&]() -> net::awaitable<Outcome> {
            auto outcome = co_await verifier_.check(std::move(user), std::move(password), direction, std::move(mount));
            // The caller resumes on its own thread, not on the pool's.
            EXPECT_EQ(std::this_thread::get_id(), caller_);
            co_return outcome;
        }());
    }
    Outcome check_source(std::string password, std::string mount) {
        return test::run(ioc_, verifier_.check_source(std::move(password), std::move(mount)));
    }

    net::io_context ioc_;
    // Taken while the fixture is built, on the thread that later runs the test and its io_context.
    std::thread::id caller_ = std::this_thread::get_id();
    // Declared last, so it is destroyed first, while ioc_ still exists.
    Verifier verifier_{station_and_rover(), cheap_options()};
};

// The rows share one verifier and build on each other: "station again" costs 0 only because the
// row before it was verified. Moving or removing a row changes the expected counts of those after
// it.
TEST_F(VerifierTest, DecidesBasicCredentials) {
    const auto up = Direction::upload, down = Direction::download;
    // A missing right is found after the password was accepted, so no_right names the account,
    // while wrong_credentials leaves the name empty.
    const struct {
        const char* name;
        const char* user;
        std::string password;
        Direction direction;
        Outcome outcome;
        std::uint64_t argon2_checks;  // of this check
    } cases[] = {
        {"settings' account", "admin", "settings-secret", up, {Verdict::accepted, "admin"}, 0},
        {"settings' user, other password", "admin", "settings-secreT", down, {Verdict::wrong_credentials, ""}, 1},
        {"station uploads", "station", "correct horse", up, {Verdict::accepted, "station"}, 1},
        {"station again: remembered", "station", "correct horse", up, {Verdict::accepted, "station"}, 0},
        {"station downloads: no right", "station", "correct horse", down, {Verdict::no_right, "station"}, 0},
        {"station, wrong password", "station", "correct horsE", up, {Verdict::wrong_credentials, ""}, 1},
        {"a refusal is remembered", "station", "correct horsE", up, {Verdict::wrong_credentials, ""}, 0},
        {"rover downloads", "rover", "battery staple", down, {Verdict::accepted, "rover"}, 1},
        {"rover uploads: no right", "rover", "battery staple", up, {Verdict::no_right, "rover"}, 0},
        {"rover with the station's password", "rover", "correct horse", down, {Verdict::wrong_credentials, ""}, 1},
        {"unknown user costs a check too", "nobody", "correct horse", down, {Verdict::wrong_credentials, ""}, 1},
        {"64 KiB password", "rover", std::string(64 * 1024, 'p'), down, {Verdict::wrong_credentials, ""}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter runs on over all rows, so each row compares the difference and not the
        // total.
        const auto before = verifier_.argon2_checks();
        EXPECT_EQ(decided(check(c.user, c.password, c.direction, "MOUNT1")), decided(c.outcome));
        EXPECT_EQ(verifier_.argon2_checks() - before, c.argon2_checks);
    }
}

// A SOURCE request brings no user name, so the account must be found among those that may upload
// to the mountpoint. No account of the file may upload to MOUNT2, yet the refusal there costs a
// check as well.
TEST_F(VerifierTest, DecidesSourcePasswords) {
    const struct {
        const char* name;
        const char* password;
        const char* mount;
        Outcome outcome;
        std::uint64_t argon2_checks;
    } cases[] = {
        {"settings' password", "settings-secret", "ANY", {Verdict::accepted, "admin"}, 0},
        {"station's password on its mountpoint", "correct horse", "MOUNT1", {Verdict::accepted, "station"}, 1},
        {"again: remembered", "correct horse", "MOUNT1", {Verdict::accepted, "station"}, 0},
        {"station's password elsewhere", "correct horse", "MOUNT2", {Verdict::wrong_credentials, ""}, 1},
        {"rover's password", "battery staple", "MOUNT1", {Verdict::wrong_credentials, ""}, 1},
        {"again: its refusal is remembered", "battery staple", "MOUNT1", {Verdict::wrong_credentials, ""}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = verifier_.argon2_checks();
        EXPECT_EQ(decided(check_source(c.password, c.mount)), decided(c.outcome));
        EXPECT_EQ(verifier_.argon2_checks() - before, c.argon2_checks);
    }
    // A SOURCE password and Basic credentials of the same account share what was verified.
    const auto before = verifier_.argon2_checks();
    // The loop above verified station's password through check_source, so this must be answered
    // from memory.
    EXPECT_EQ(decided(check("station", "correct horse", Direction::upload, "MOUNT1")),
              decided(Outcome{Verdict::accepted, "station"}));
    EXPECT_EQ(verifier_.argon2_checks(), before);
}

// Both the accepted password and the account set must go. A remembered "battery staple" would
// otherwise still open rover after its hash was replaced.
TEST_F(VerifierTest, ReloadForgetsWhatWasVerified) {
    EXPECT_EQ(check("rover", "battery staple", Direction::download, "M").verdict, Verdict::accepted);
    EXPECT_EQ(check("rover", "battery staple", Direction::download, "M").verdict, Verdict::accepted);
    // Two checks, one computation: the second answer was remembered, so there is something for the
    // reload to forget.
    EXPECT_EQ(verifier_.argon2_checks(), 1u);

    // The new set holds rover with another password and mountpoint M only. station is gone, which
    // the checks below rely on.
    verifier_.reload(accounts_of("rover:" + hash_password("new password", test::cheap) + "::M\n"));
    EXPECT_EQ(check("rover", "battery staple", Direction::download, "M").verdict, Verdict::wrong_credentials);
    EXPECT_EQ(check("rover", "new password", Direction::download, "M").verdict, Verdict::accepted);
    EXPECT_EQ(check("station", "correct horse", Direction::upload, "MOUNT1").verdict, Verdict::wrong_credentials);
    EXPECT_TRUE(verifier_.accounts()->may_download("rover", "M"));
    EXPECT_FALSE(verifier_.accounts()->may_upload("station", "MOUNT1"));
}

// An accepted outcome carries a tag of the hash it matched. Later account sets are asked with that
// tag whether the grant still holds, without the password being needed again.
TEST_F(VerifierTest, GrantsHoldWhileTheAccountKeepsItsRightAndPassword) {
    const auto rover = check("rover", "battery staple", Direction::download, "M");
    const auto admin = check("admin", "settings-secret", Direction::upload, "M");
    ASSERT_EQ(rover.verdict, Verdict::accepted);
    // The settings' account matches no hash, so its tag is 0.
    EXPECT_EQ(admin.hash_tag, 0u);
    // The row "unchanged" needs this very hash. Hashing the same password anew gives another one,
    // which is how "password changed" can use the same words and still end the grant.
    const auto rover_hash = verifier_.accounts()->find("rover")->hash;
    const struct {
        const char* name;
        std::string accounts;
        bool rover_kept;
    } cases[] = {
        {"unchanged", "rover:" + rover_hash + "::*\n", true},
        {"right narrowed to another mountpoint", "rover:" + rover_hash + "::N\n", false},
        {"password changed", "rover:" + hash_password("battery staple", test::cheap) + "::*\n", false},
        {"account gone", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto accounts = accounts_of(c.accounts);
        EXPECT_EQ(accounts->still_grants("rover", rover.hash_tag, Direction::download, "M"), c.rover_kept);
        // rover has no upload right in any row, so a matching tag alone must not grant one.
        EXPECT_FALSE(accounts->still_grants("rover", rover.hash_tag, Direction::upload, "M"));
        // The settings' account keeps its grant in every row, even with no file accounts at all.
        EXPECT_TRUE(accounts->still_grants("admin", admin.hash_tag, Direction::upload, "M"));
    }
}

// With file accounts, a wrong password for "admin" costs one Argon2 check, as the table above
// shows. Without them there is no hash to imitate, so the count stays at 0.
TEST(Verifier, WithoutFileAccountsOnlyTheSettingsAccountIsCheckedAndNothingCostsArgon2) {
    net::io_context ioc;
    Verifier verifier(std::make_shared<const Accounts>(settings_account), cheap_options());
    EXPECT_EQ(test::run(ioc, verifier.check("admin", "wrong", Direction::download, "M")).verdict,
              Verdict::wrong_credentials);
    EXPECT_EQ(test::run(ioc, verifier.check_source("wrong", "M")).verdict, Verdict::wrong_credentials);
    EXPECT_EQ(test::run(ioc, verifier.check("admin", "settings-secret", Direction::download, "M")).verdict,
              Verdict::accepted);
    EXPECT_EQ(verifier.argon2_checks(), 0u);
}

// A throttled network gets answers only where they cost no Argon2 check. That lets known clients
// behind the same network keep working while new guesses are turned away.
TEST_F(VerifierTest, WhileTheNetworkIsThrottledOnlyCredentialsSeenBeforeAreDecided) {
    // These two calls fill the memory with one accepted and one refused password, which the
    // throttled calls below look up.
    ASSERT_EQ(check("rover", "battery staple", Direction::download, "M").verdict, Verdict::accepted);
    ASSERT_EQ(check("rover", "wrong", Direction::download, "M").verdict, Verdict::wrong_credentials);
    const auto before = verifier_.argon2_checks();
    const auto refused = Verifier::Fresh::refused;
    const auto in_throttled_network = [&](const char* user, const char* password) {
        return test::run(ioc_, verifier_.check(user, password, Direction::download, "M", refused)).verdict;
    };
    EXPECT_EQ(in_throttled_network("rover", "battery staple"), Verdict::accepted);
    EXPECT_EQ(in_throttled_network("rover", "wrong"), Verdict::wrong_credentials);
    // Neither this password nor the name "nobody" was checked before, so the answer is throttled
    // and not wrong_credentials, which would claim a check.
    EXPECT_EQ(in_throttled_network("rover", "other"), Verdict::throttled);
    EXPECT_EQ(in_throttled_network("nobody", "other"), Verdict::throttled);
    // The settings' account was not seen before, but deciding it needs no Argon2 check, so it
    // still gets in.
    EXPECT_EQ(in_throttled_network("admin", "settings-secret"), Verdict::accepted);
    // The password is right for MOUNT1 but was not verified in this test, so it is refused like a
    // guess.
    EXPECT_EQ(test::run(ioc_, verifier_.check_source("correct horse", "MOUNT1", refused)).verdict, Verdict::throttled);
    EXPECT_EQ(verifier_.argon2_checks(), before);
}

TEST(Verifier, GuessesNeverHoldUpAFirstLoginOfAnAccount) {
    // Most hashes are slow, so checks of unknown names are too; "fast" has a cheap one.
    const HashCost slow{32, 32 * 1024, 1};
    // Both slow accounts share one hash, so the costly computation is done once here.
    const auto slow_hash = hash_password("x", slow);
    Verifier verifier(accounts_of("a:" + slow_hash + "::*\nb:" + slow_hash + "::*\nfast:" +
                                  hash_password("y", test::cheap) + "::*\n"),
                      {.threads = 2, .queue_limit = 4, .guess_threads = 1, .guess_queue_limit = 1});
    net::io_context ioc;
    std::vector<std::pair<std::string, Verdict>> answered;
    // The handler notes who was answered and in which order. It copies who, because ask returns
    // long before the answer comes.
    const auto ask = [&](std::string who, std::string user, std::string password) {
        net::co_spawn(ioc, verifier.check(std::move(user), std::move(password), Direction::download, "M"),
                      [&, who](std::exception_ptr, Outcome o) { answered.emplace_back(who, o.verdict); });
    };
    // A guesser hammering "a": its first check takes one account thread, its second the guess
    // lane; its third, and an unknown name, find no room and are answered without a check.
    ask("a1", "a", "guess 1");
    ask("a2", "a", "guess 2");
    ask("a3", "a", "guess 3");
    ask("unknown", "nobody", "guess 4");
    ask("fast", "fast", "y");
    // Returns as soon as all answers are in; 120 s is only the upper limit. The handlers run on
    // this thread, so the vector needs no lock.
    ioc.run_for(std::chrono::seconds(120));
    const auto when = [&](const std::string& who) {
        // The position in the vector is the order of the answers. A missing name would give the
        // size, an index out of range, hence the assertion on five answers before the first use.
        return std::ranges::find(answered, who, &std::pair<std::string, Verdict>::first) - answered.begin();
    };
    ASSERT_EQ(answered.size(), 5u);
    EXPECT_EQ(answered[when("fast")].second, Verdict::accepted);
    // The account's check ran beside the slow guesses, not after them.
    EXPECT_LT(when("fast"), when("a1"));
    EXPECT_LT(when("fast"), when("a2"));
    EXPECT_EQ(answered[when("a1")].second, Verdict::wrong_credentials);
    EXPECT_EQ(answered[when("a2")].second, Verdict::wrong_credentials);
    // A password of an account is never called wrong unchecked; an unknown name is always wrong.
    EXPECT_EQ(answered[when("a3")].second, Verdict::busy);
    EXPECT_EQ(answered[when("unknown")].second, Verdict::wrong_credentials);
    // Computed were a1, a2 and fast; a3 and the unknown name were answered without one.
    EXPECT_EQ(verifier.argon2_checks(), 3u);
}

// Accounts that name the mountpoint are tried before those with "*", so a station with an entry of
// its own does not pay for every wildcard account.
TEST(Verifier, ASourcePasswordIsTriedAgainstEachUploaderOnceAtMostItsOwnFirst) {
    // Four accounts may upload anywhere; "zz", last by name, names M.
    std::string text;
    for (int i = 0; i < 4; ++i) text += "up" + std::to_string(i) + ":" + hash_password("p" + std::to_string(i), test::cheap) + ":*:\n";
    text += "zz:" + hash_password("pz", test::cheap) + ":M:\n";
    Verifier verifier(accounts_of(text), cheap_options());
    net::io_context ioc;
    // One check is enough although zz sorts after up0 to up3. Tried by name, it would have taken
    // five.
    EXPECT_EQ(decided(test::run(ioc, verifier.check_source("pz", "M"))), decided(Outcome{Verdict::accepted, "zz"}));
    EXPECT_EQ(verifier.argon2_checks(), 1u);
    // A wrong password is checked against all five, and counts as five failed logins.
    const auto wrong = test::run(ioc, verifier.check_source("wrong", "M"));
    EXPECT_EQ(wrong.verdict, Verdict::wrong_credentials);
    // The number of failures tells the caller how many passwords this one request tried, so that
    // the login throttle can weigh it.
    EXPECT_EQ(wrong.failures, 5u);
    // One check from zz's login and five from the wrong password.
    EXPECT_EQ(verifier.argon2_checks(), 6u);
    // A station repeating its wrong password costs nothing more.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(test::run(ioc, verifier.check_source("wrong", "M")).verdict, Verdict::wrong_credentials);
    EXPECT_EQ(verifier.argon2_checks(), 6u);
    // A correct password of a wildcard account is still found after the refusals, and the outcome
    // names its owner.
    EXPECT_EQ(decided(test::run(ioc, verifier.check_source("p3", "M"))), decided(Outcome{Verdict::accepted, "up3"}));
}

TEST(Verifier, RefusesWhenTheQueueIsFull) {
    // One place on the account lane, held by a check that takes a while, and none for guesses:
    // the second account's check finds no room.
    const HashCost slow{16, 16 * 1024, 1};
    // The hash must be slow enough for the first check to be still running when the second asks
    // for its place.
    const auto slow_hash = hash_password("x", slow);
    Verifier verifier(accounts_of("slow:" + slow_hash + "::*\nother:" + slow_hash + "::*\n"),
                      {.threads = 1, .queue_limit = 1, .guess_queue_limit = 0});
    net::io_context ioc;
    std::vector<Verdict> verdicts;
    // Both coroutines are queued before the io_context runs, so "slow" asks first and takes the
    // only place.
    for (const char* user : {"slow", "other"})
        net::co_spawn(ioc, verifier.check(user, "x", Direction::download, "M"),
                      [&](std::exception_ptr, Outcome o) { verdicts.push_back(o.verdict); });
    ioc.run_for(std::chrono::seconds(30));
    // Verdicts are listed as they arrive: busy is answered at once, while the accepted one waits
    // for its hash.
    EXPECT_EQ(verdicts, (std::vector{Verdict::busy, Verdict::accepted}));
    EXPECT_EQ(verifier.argon2_checks(), 1u);
}

}  // namespace
}  // namespace tarnvale::access

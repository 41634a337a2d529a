/*
 * Feeds account text to the parser and checks both outcomes: the accounts a good text yields, and
 * the exact message a bad one throws. Most tests call Accounts::parse on a string built in place;
 * the last one goes through Accounts::load and real files. The parsed object is then asked for its
 * size, the usual hash cost, rights per mountpoint, uploaders, connection limits and expiry. A
 * line reads name:hash:upload:download, with an optional fifth field of options, and every call
 * also passes the account that comes from the settings.
 */
#include "access/access.hpp"

#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "access/fixtures.hpp"

namespace tarnvale::access {
namespace {

// This account exists beside those of the text. It is not counted by size(), since an empty text
// gives 0; it may upload and download on any mountpoint asked for below; and its name is reserved,
// so a line that names "admin" is refused.
const Credentials settings_account{"admin", "settings-secret"};

// A row without an error must parse to the given number of accounts. A row with one must throw
// AccountsError with exactly that text, so a changed wording in the parser has to be changed here
// too.
TEST(AccountsFile, ParsesOrNamesTheLine) {
    const std::string hash(test::correct_horse_hash);
    const struct {
        const char* name;
        std::string text;
        std::optional<std::string> error;  // nothing: parses
        std::size_t accounts = 0;
    } cases[] = {
        {"empty file", "", {}, 0},
        {"comments and blank lines", "# accounts\n\n   \t\n# more\n", {}, 0},
        {"one account", "station1:" + hash + ":MOUNT1:\n", {}, 1},
        {"CRLF line ends", "# c\r\nstation1:" + hash + ":MOUNT1:\r\nrover:" + hash + "::*\r\n", {}, 2},
        {"no final line end", "rover:" + hash + "::*", {}, 1},
        {"comment behind an account", "rover:" + hash + "::*  # field rovers\n", {}, 1},
        {"blanks around fields", " rover : " + hash + " : A , B : * \n", {}, 1},
        {"same name twice", "\nrover:" + hash + "::*\nother:" + hash + "::\nrover:" + hash + "::A\n",
         "lines 2 and 4 name the same account"},
        {"three fields", "rover:" + hash + ":A\n", "line 1: not name:hash:upload:download"},
        {"six fields", "rover:" + hash + ":A:B::\n", "line 1: not name:hash:upload:download"},
        {"empty options", "rover:" + hash + ":A:B: \n", {}, 1},
        {"both options", "rover:" + hash + ":A:B: max_connections=2 , expires=2026-02-28\n", {}, 1},
        {"unknown option", "#\nrover:" + hash + "::*:max_conections=2\n",
         "line 2: an unknown option (known: max_connections=N, expires=YYYY-MM-DD)"},
        {"option without a value", "rover:" + hash + "::*:expires\n", "line 1: expires is not a date YYYY-MM-DD"},
        {"option twice", "rover:" + hash + "::*:max_connections=2,max_connections=3\n",
         "line 1: max_connections given twice"},
        {"no connections", "rover:" + hash + "::*:max_connections=0\n",
         "line 1: max_connections is not a whole number from 1"},
        {"signed count", "rover:" + hash + "::*:max_connections=+2\n",
         "line 1: max_connections is not a whole number from 1"},
        {"count too large", "rover:" + hash + "::*:max_connections=99999999999999999999999\n",
         "line 1: max_connections is not a whole number from 1"},
        {"no such day", "rover:" + hash + "::*:expires=2026-02-29\n", "line 1: expires is not a date YYYY-MM-DD"},
        {"date in another form", "rover:" + hash + "::*:expires=28.02.2026\n", "line 1: expires is not a date YYYY-MM-DD"},
        {"negative year", "rover:" + hash + "::*:expires=-202-02-28\n", "line 1: expires is not a date YYYY-MM-DD"},
        {"a hash in the options is never quoted", "rover:" + hash + "::*:" + hash + "\n",
         "line 1: an unknown option (known: max_connections=N, expires=YYYY-MM-DD)"},
        {"empty name", ":" + hash + ":A:B\n", "line 1: an empty account name"},
        {"the settings' account", "#\nadmin:" + hash + ":A:B\n",
         "line 2: the name of the account the settings give (TVL_AUTH_USERNAME)"},
        {"empty mountpoint in a list", "rover:" + hash + "::A,,B\n",
         "line 1: an empty mountpoint name in the download list"},
        {"plain password for a hash", "rover:hunter2::*\n",
         "line 1: the password hash: not an Argon2id hash of version 19"},
        {"bcrypt hash", "rover:$2b$12$R9h/cIPz0gi.URNNX3kh2OPST9/PgBkqquzi.Ss7KIUgO2t0jWMUW::*\n",
         "line 1: the password hash: not an Argon2id hash of version 19"},
        {"argon2i hash", "rover:" + hash.substr(0, 8) + hash.substr(9) + "::*\n",
         "line 1: the password hash: not an Argon2id hash of version 19"},
        {"line too long", "rover:" + hash + "::" + std::string(Accounts::max_line, 'M') + "\n",
         "line 1: longer than 8192 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            const auto accounts = Accounts::parse(c.text, settings_account);
            // The optional is tested for being set, not for its text. Being an EXPECT, it lets the
            // remaining rows run after a bad text was accepted.
            EXPECT_FALSE(c.error) << "parsed";
            EXPECT_EQ(accounts.size(), c.accounts);
        } catch (const AccountsError& e) {
            // Must be an ASSERT, because the next line dereferences the optional. When it fails it
            // leaves the whole test, so later rows are not run.
            ASSERT_TRUE(c.error) << e.what();
            EXPECT_EQ(e.what(), *c.error);
        }
    }
}

// The decoy of unknown names is made at this cost, so that their checks take as long.
TEST(AccountsFile, TellsTheCostMostOfItsHashesHave) {
    // Differs from test::cheap in all three numbers. The middle one is the memory, as {1, 8, 1}
    // comes out as m=8,t=1,p=1, and 64 stays above the least allowed, 8 per lane.
    const HashCost other{3, 64, 2};
    const auto cheap_hash = hash_password("a", test::cheap), other_hash = hash_password("b", other);
    // The settings' account is passed in each row but does not count: without a file account there
    // is no usual cost at all. In the last row two cheap hashes outvote one of the other cost.
    const struct {
        const char* name;
        std::string text;
        std::optional<HashCost> usual;
    } cases[] = {
        {"no file account", "", std::nullopt},
        {"one", "a:" + other_hash + "::\n", other},
        {"two of one cost, one of another", "a:" + cheap_hash + "::\nb:" + other_hash + "::\nc:" + cheap_hash + "::\n",
         test::cheap},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Accounts::parse(c.text, settings_account).usual_cost(), c.usual);
    }
}

TEST(AccountsFile, RefusesAFileBeyondItsBound) {
    // One byte over the bound. Only the exception's type is checked, not its message.
    const std::string text(Accounts::max_file + 1, '#');
    EXPECT_THROW(Accounts::parse(text, settings_account), AccountsError);
}

TEST(AccountsFile, GrantsRightsPerMountpoint) {
    const std::string hash(test::correct_horse_hash);
    // The third field lists uploads and the fourth downloads, so "base" may send to both
    // mountpoints but fetch only MOUNT2. The blank behind its comma is not part of the name.
    const auto accounts = Accounts::parse("station1:" + hash + ":MOUNT1:\n"
                                          "base:" + hash + ":MOUNT1, MOUNT2:MOUNT2\n"
                                          "rover:" + hash + "::*\n"
                                          "both:" + hash + ":*:*\n",
                                          settings_account);
    // Names match by case, so "mount2" is not MOUNT2. A "*" covers even the empty mountpoint name,
    // and an account nobody defined simply has no rights instead of raising an error.
    const struct {
        const char* account;
        const char* mount;
        bool upload, download;
    } cases[] = {
        {"station1", "MOUNT1", true, false},  {"station1", "MOUNT2", false, false},
        {"base", "MOUNT2", true, true},        {"base", "MOUNT1", true, false},
        {"base", "mount2", false, false},      {"rover", "MOUNT1", false, true},
        {"rover", "", false, true},            {"both", "ANY", true, true},
        {"admin", "ANY", true, true},          {"nobody", "MOUNT1", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.account) + " on " + c.mount);
        EXPECT_EQ(accounts.may_upload(c.account, c.mount), c.upload);
        EXPECT_EQ(accounts.may_download(c.account, c.mount), c.download);
    }

    // Names are collected and sorted so that the test does not depend on the order uploaders()
    // returns. "both" is in through its "*", "rover" is out because it has only downloads, and the
    // settings' account is not listed although it may upload.
    std::vector<std::string> uploaders;
    for (const auto* account : accounts.uploaders("MOUNT1")) uploaders.push_back(account->name);
    std::ranges::sort(uploaders);
    EXPECT_EQ(uploaders, (std::vector<std::string>{"base", "both", "station1"}));
}

TEST(AccountsFile, ReadsLimitsAndExpiry) {
    using namespace std::chrono;
    const std::string hash(test::correct_horse_hash);
    const auto accounts = Accounts::parse("plain:" + hash + "::*\n"
                                          "capped:" + hash + "::*:max_connections=2\n"
                                          "trial:" + hash + "::*:expires=2026-12-17\n",
                                          settings_account);
    // No option means an unset limit, which is distinct from a limit of 0; the parser refuses a 0.
    EXPECT_EQ(accounts.find("plain")->max_connections, std::nullopt);
    EXPECT_EQ(accounts.find("capped")->max_connections, 2u);
    const auto& trial = *accounts.find("trial");
    EXPECT_EQ(trial.max_connections, std::nullopt);
    // Usable through the whole of its last day, UTC; refused from the next.
    const sys_days last_day = 2026y / December / 17;
    EXPECT_FALSE(trial.expired(last_day));
    EXPECT_FALSE(trial.expired(last_day + 23h + 59min + 59s + 999ms));
    // The date stands for midnight at its start, so the first refused instant is 2026-12-18 00:00
    // UTC, one millisecond after the last accepted one above.
    EXPECT_TRUE(trial.expired(last_day + days(1)));
    // Without an expires option an account never runs out; 10,000 days are some 27 years.
    EXPECT_FALSE(accounts.find("plain")->expired(last_day + days(10'000)));
}

TEST(AccountsFile, LoadErrorsNeverShowTheFile) {
    const test::TempDir dir;
    const auto missing = dir.path() / "missing";
    try {
        Accounts::load(missing, settings_account);
        // Reached only when load() returns. An exception of another type is not caught here and
        // fails the test as well.
        ADD_FAILURE() << "loaded";
    } catch (const AccountsError& e) {
        EXPECT_STREQ(e.what(), "cannot be read: No such file or directory");
    }
    try {
        // On Linux a directory can be opened for reading and fails only when it is read, so this
        // is a different failure from the missing file. Both messages carry the system's error
        // text without the path.
        Accounts::load(dir.path(), settings_account);
        ADD_FAILURE() << "loaded";
    } catch (const AccountsError& e) {
        EXPECT_STREQ(e.what(), "cannot be read: Is a directory");
    }

    // A hash with a broken salt: the message names the line, never the hash or the name.
    const auto file = dir.path() / "accounts";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before load() reads it. The "*" in the salt is outside the Base64 alphabet.
    std::ofstream(file) << "# stations\r\n"
                        << "secret-station:$argon2id$v=19$m=8,t=1,p=1$c2F*sdH$4Smw+8uJE9vkMuQHTI8JCch07funn1w88:A:\r\n";
    try {
        Accounts::load(file, settings_account);
        ADD_FAILURE() << "loaded";
    } catch (const AccountsError& e) {
        EXPECT_STREQ(e.what(), "line 2: the password hash: its salt is not Base64 of at least 8 bytes");
    }
}

}  // namespace
}  // namespace tarnvale::access

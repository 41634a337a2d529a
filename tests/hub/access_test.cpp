// The hub's access state: what a reload puts in use together, and what a failed one keeps.
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "access/fixtures.hpp"
#include "hub/hub.hpp"
#include "support/certificates.hpp"
#include "support/hub.hpp"
#include "support/log_capture.hpp"

namespace tarnvale::hub {
namespace {

using access::test::correct_horse_hash;

// Every test starts from one account, `station1`, and a hub that has not reloaded yet. The
// certificates belong to the suite, while the accounts file and the key are the test's own, so
// that it can replace them.
class HubAccess : public ::testing::Test {
protected:
    static void SetUpTestSuite() { certificates_ = new test::Certificates; }
    static void TearDownTestSuite() { delete certificates_; }

    HubAccess() {
        write_accounts(fmt::format("station1:{}:BASE1:\n", correct_horse_hash));
        // The key is copied because the failure test overwrites it; the certificate is used where
        // it lies. Both files are in place before `make_hub` gets the settings that name them.
        std::filesystem::copy_file(certificates_->path("server.key"), key_path());
        auto env = test::test_settings();
        env.accounts_file = accounts_path();
        env.tls_port = "0";
        env.tls_cert = certificates_->path("server.pem");
        env.tls_key = key_path();
        hub_ = test::make_hub(env);
        hub_->on_reload([this] { ++reloads_; });
    }

    std::string accounts_path() const { return (dir_.path() / "accounts").string(); }
    std::string key_path() const { return (dir_.path() / "key.pem").string(); }
    void write_accounts(const std::string& text) const { std::ofstream(accounts_path()) << text; }

    static inline test::Certificates* certificates_ = nullptr;
    // Declared before `hub_`, as is the directory, so the hub is destroyed before the log capture
    // and the files it was given.
    std::shared_ptr<test::LogCapture> log_ = test::LogCapture::install();
    test::TempDir dir_;
    std::unique_ptr<Hub> hub_;
    int reloads_ = 0;
};

TEST_F(HubAccess, ReloadPutsNewAccountsAndKeyInUseTogether) {
    const auto accounts = hub_->verifier().accounts();
    const auto tls = hub_->tls_context();
    ASSERT_TRUE(tls);
    EXPECT_EQ(accounts->size(), 1u);

    // Three lines but two accounts, as the comment does not count. The fields are name, hash,
    // upload and download, so the `*` of `rovers` is what lets it download BASE1.
    write_accounts(fmt::format("station1:{}:BASE1:\n# a comment\nrovers:{}::*\n", correct_horse_hash, correct_horse_hash));
    EXPECT_TRUE(hub_->reload());
    EXPECT_EQ(hub_->verifier().accounts()->size(), 2u);
    EXPECT_TRUE(hub_->verifier().accounts()->may_download("rovers", "BASE1"));
    EXPECT_NE(hub_->tls_context(), tls) << "the certificate and key are read again";
    EXPECT_EQ(hub_->access_generation(), 1u);
    EXPECT_EQ(reloads_, 1);
    EXPECT_EQ(log_->count("Reloaded: 2 accounts from the accounts file, the TLS certificate and key"), 1u);
}

TEST_F(HubAccess, AFailedReloadKeepsEverythingInUse) {
    const auto accounts = hub_->verifier().accounts();
    const auto tls = hub_->tls_context();
    const std::string good = fmt::format("station1:{}:BASE1:\nrovers:{}::*\n", correct_horse_hash, correct_horse_hash);
    const struct {
        const char* name;
        std::string accounts;
        const char* key;  // of the certificates, copied over the key in use
        const char* logged;
    } cases[] = {
        {"a malformed line", good + "rovers2:" + std::string(correct_horse_hash) + "\n", "server.key",
         "line 3: not name:hash:upload:download"},
        {"a name twice", good + "\nrovers:" + std::string(correct_horse_hash) + "::\n", "server.key",
         "lines 2 and 4 name the same account"},
        {"a key of another certificate, with good accounts", good, "other.key",
         "the TLS key does not match the certificate"},
    };
    // All cases run against the same hub, so the generation and the callback count must still be
    // zero after the third failure.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_accounts(c.accounts);
        // Without `overwrite_existing` the copy would fail, as the constructor has already put a
        // key there. The first two cases copy the matching key again, which leaves the accounts as
        // their only fault.
        std::filesystem::copy_file(certificates_->path(c.key), key_path(),
                                   std::filesystem::copy_options::overwrite_existing);
        EXPECT_FALSE(hub_->reload());
        EXPECT_EQ(hub_->verifier().accounts(), accounts);
        EXPECT_EQ(hub_->tls_context(), tls);
        EXPECT_EQ(hub_->access_generation(), 0u);
        EXPECT_EQ(reloads_, 0);
        const auto messages = log_->messages();
        ASSERT_FALSE(messages.empty());
        EXPECT_TRUE(messages.back().starts_with("Reload failed, the accounts and TLS key in use stay: "))
            << messages.back();
        EXPECT_NE(messages.back().find(c.logged), std::string::npos) << messages.back();
        // Looks for the hash from its 31st character on, so a message that quotes just the end of
        // it fails too.
        EXPECT_EQ(messages.back().find(correct_horse_hash.substr(30)), std::string::npos) << "no hash is logged";
    }
}

}  // namespace
}  // namespace tarnvale::hub

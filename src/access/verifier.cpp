#include <string.h>

#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "access/access.hpp"
#include "access/random.hpp"

namespace tarnvale::access {

bool equal_in_constant_time(std::string_view given, std::string_view expected) {
    unsigned difference = given.size() != expected.size();
    for (std::size_t i = 0; i < given.size(); ++i) {
        const char e = expected.empty() ? '\0' : expected[i % expected.size()];
        difference |= static_cast<unsigned char>(given[i] ^ e);
    }
    return difference == 0;
}

namespace {

net::awaitable<Outcome> busy() { co_return Outcome{Verdict::busy, {}}; }

}  // namespace

Verifier::Verifier(std::shared_ptr<const Accounts> accounts, Options options)
    : options_(options),
      accounts_(std::move(accounts)),
      cache_(options.cache_entries),
      pool_(std::max(1u, options.threads)) {
    detail::fill_random(key_);
    std::array<unsigned char, 32> decoy_password;
    detail::fill_random(decoy_password);
    decoy_hash_ = hash_password(std::string_view(reinterpret_cast<const char*>(decoy_password.data()), 32),
                                options.decoy_cost);
}

Verifier::~Verifier() = default;

void Verifier::reload(std::shared_ptr<const Accounts> accounts) {
    std::lock_guard lock(mutex_);
    accounts_ = std::move(accounts);
    ++generation_;
    cache_.clear();
}

std::shared_ptr<const Accounts> Verifier::accounts() const {
    std::lock_guard lock(mutex_);
    return accounts_;
}

Verifier::Snapshot Verifier::snapshot() const {
    std::lock_guard lock(mutex_);
    return {accounts_, generation_};
}

Verifier::Digest Verifier::digest(std::string_view user, std::string_view password) const {
    // The user name's length first, so that no two pairs give the same text.
    std::string text;
    text.reserve(sizeof(std::uint64_t) + user.size() + password.size());  // one buffer to wipe
    text.resize(sizeof(std::uint64_t));
    const std::uint64_t user_size = user.size();
    std::memcpy(text.data(), &user_size, sizeof user_size);
    text.append(user).append(password);
    Digest out;
    unsigned int size = 0;
    const bool made = HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
                           reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data(), &size);
    explicit_bzero(text.data(), text.size());
    if (!made || size != out.size()) throw std::runtime_error("HMAC-SHA256 failed");
    return out;
}

bool Verifier::remembered(std::string_view user, std::string_view password) const {
    const auto key = digest(user, password);
    std::lock_guard lock(mutex_);
    return cache_.find(key) != nullptr;
}

void Verifier::remember(const Digest& key, std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    // A check that began before a reload proved a password of the accounts that are gone.
    if (generation == generation_) cache_.at(key);
}

// Not a coroutine itself: GCC 12 breaks a lambda whose captures take a coroutine's parameters.
net::awaitable<Outcome> Verifier::verify_on_pool(std::shared_ptr<const Accounts> accounts,
                                                 std::vector<const Account*> candidates, std::string password,
                                                 std::uint64_t generation) {
    if (queued_.fetch_add(1) >= options_.queue_limit) {
        --queued_;
        return busy();
    }
    // `accounts` travels with the check: it keeps the candidates alive.
    return net::co_spawn(
        pool_,
        [this, accounts = std::move(accounts), candidates = std::move(candidates), password = std::move(password),
         generation]() -> net::awaitable<Outcome> {
            struct Leave {
                std::atomic<std::size_t>& queued;
                ~Leave() { --queued; }
            } leave{queued_};
            if (candidates.empty()) {
                ++argon2_checks_;
                verify_password(password, decoy_hash_);
            }
            for (const Account* candidate : candidates) {
                ++argon2_checks_;
                if (verify_password(password, candidate->hash)) {
                    remember(digest(candidate->name, password), generation);
                    co_return Outcome{Verdict::accepted, candidate->name, Accounts::hash_tag(*candidate)};
                }
            }
            co_return Outcome{Verdict::wrong_credentials, {}};
        },
        net::use_awaitable);
}

net::awaitable<Outcome> Verifier::check(std::string user, std::string password, Direction direction,
                                        std::string mountpoint) {
    auto [accounts, generation] = snapshot();
    const auto& settings = accounts->settings_account();
    // Both comparisons always run, so the time does not tell which one failed.
    const bool user_matches = equal_in_constant_time(user, settings.username);
    const bool password_matches = equal_in_constant_time(password, settings.password);
    if (user_matches && password_matches) co_return Outcome{Verdict::accepted, user};

    // Without file accounts there is no name for the time of a check to tell apart.
    if (accounts->size() == 0) co_return Outcome{Verdict::wrong_credentials, {}};
    const Account* account = accounts->find(user);
    if (!account || !remembered(user, password)) {
        // An unknown name costs a check too, against the decoy.
        std::vector<const Account*> candidates;
        if (account) candidates.push_back(account);
        auto outcome = co_await verify_on_pool(accounts, std::move(candidates), std::move(password), generation);
        if (outcome.verdict != Verdict::accepted) co_return outcome;
    }
    co_return Outcome{account->rights(direction).allow(mountpoint) ? Verdict::accepted : Verdict::no_right, account->name,
                      Accounts::hash_tag(*account)};
}

net::awaitable<Outcome> Verifier::check_source(std::string password, std::string mountpoint) {
    auto [accounts, generation] = snapshot();
    if (equal_in_constant_time(password, accounts->settings_account().password))
        co_return Outcome{Verdict::accepted, accounts->settings_account().username};
    if (accounts->size() == 0) co_return Outcome{Verdict::wrong_credentials, {}};
    auto candidates = accounts->uploaders(mountpoint);
    for (const Account* candidate : candidates)
        if (remembered(candidate->name, password))
            co_return Outcome{Verdict::accepted, candidate->name, Accounts::hash_tag(*candidate)};
    co_return co_await verify_on_pool(accounts, std::move(candidates), std::move(password), generation);
}

}  // namespace tarnvale::access

#include <string.h>

#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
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

// What a check that could not run answers, after the time one takes, so that its answer tells
// no more than a check would.
net::awaitable<Outcome> answer_after(std::chrono::microseconds delay, Verdict verdict) {
    net::steady_timer timer(co_await net::this_coro::executor, delay);
    boost::system::error_code ignored;
    co_await timer.async_wait(net::redirect_error(net::use_awaitable, ignored));
    co_return Outcome{verdict, {}};
}

HashCost decoy_cost(const Accounts& accounts) {
    return accounts.usual_cost().value_or(HashCost{});
}

}  // namespace

bool Verifier::Lane::enter() {
    if (queued.fetch_add(1) < limit) return true;
    --queued;
    return false;
}

Verifier::Verifier(std::shared_ptr<const Accounts> accounts, Options options)
    : options_(options),
      accounts_(std::move(accounts)),
      decoy_cost_(decoy_cost(*accounts_)),
      cache_(options.cache_entries),
      refused_(options.cache_entries),
      accounts_lane_(options.threads, options.queue_limit),
      guess_lane_(options.guess_threads, options.guess_queue_limit) {
    detail::fill_random(key_);
}

Verifier::~Verifier() = default;

void Verifier::reload(std::shared_ptr<const Accounts> accounts) {
    const auto cost = decoy_cost(*accounts);
    std::lock_guard lock(mutex_);
    accounts_ = std::move(accounts);
    decoy_cost_ = cost;
    ++generation_;
    cache_.clear();
    refused_.clear();
}

std::shared_ptr<const Accounts> Verifier::accounts() const {
    std::lock_guard lock(mutex_);
    return accounts_;
}

Verifier::Snapshot Verifier::snapshot() const {
    std::lock_guard lock(mutex_);
    return {accounts_, decoy_cost_, generation_};
}

Verifier::Digest Verifier::digest(Kind kind, std::string_view name, std::string_view password) const {
    // The kind and the name's length first, so that no two triples give the same text.
    std::string text;
    text.reserve(1 + sizeof(std::uint64_t) + name.size() + password.size());  // one buffer to wipe
    text.resize(1 + sizeof(std::uint64_t));
    text[0] = static_cast<char>(kind);
    const std::uint64_t name_size = name.size();
    std::memcpy(text.data() + 1, &name_size, sizeof name_size);
    text.append(name).append(password);
    Digest out;
    unsigned int size = 0;
    const bool made = HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
                           reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data(), &size);
    explicit_bzero(text.data(), text.size());
    if (!made || size != out.size()) throw std::runtime_error("HMAC-SHA256 failed");
    return out;
}

bool Verifier::remembered(const Digest& key) const {
    std::lock_guard lock(mutex_);
    return cache_.find(key) != nullptr;
}

bool Verifier::refused_before(const Digest& key) const {
    std::lock_guard lock(mutex_);
    return refused_.find(key) != nullptr;
}

void Verifier::remember(const Digest& key, std::uint64_t generation, bool accepted) {
    std::lock_guard lock(mutex_);
    // A check that began before a reload decided on the accounts that are gone.
    if (generation == generation_) (accepted ? cache_ : refused_).at(key);
}

// Not a coroutine itself: GCC 12 breaks a lambda whose captures take a coroutine's parameters.
net::awaitable<Outcome> Verifier::run(Job job, const std::string* account) {
    Lane* lane = nullptr;
    std::string claimed;  // the name held on the account lane
    if (account) {
        std::lock_guard lock(mutex_);
        if (!checking_.contains(*account) && accounts_lane_.enter()) {
            lane = &accounts_lane_;
            claimed = *account;
            checking_.insert(claimed);
        }
    }
    if (!lane && guess_lane_.enter()) lane = &guess_lane_;
    if (!lane)
        return answer_after(std::chrono::microseconds(check_micros_.load()),
                            job.candidates.empty() ? Verdict::wrong_credentials : Verdict::busy);
    return net::co_spawn(
        lane->pool,
        [this, lane, job = std::move(job), claimed = std::move(claimed)]() mutable -> net::awaitable<Outcome> {
            struct Leave {
                Verifier& verifier;
                Lane& lane;
                const std::string& claimed;
                ~Leave() {
                    if (!claimed.empty()) {
                        std::lock_guard lock(verifier.mutex_);
                        verifier.checking_.erase(claimed);
                    }
                    --lane.queued;
                }
            } leave{*this, *lane, claimed};
            const auto timed = [&](auto&& check) {
                const auto start = std::chrono::steady_clock::now();
                ++argon2_checks_;
                const bool match = check();
                check_micros_ = std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count();
                return match;
            };
            // Against nothing: hashing with a fresh salt costs what checking a hash of that cost does.
            if (job.candidates.empty()) timed([&] { return hash_password(job.password, job.decoy_cost).empty(); });
            for (const Account* candidate : job.candidates) {
                if (timed([&] { return verify_password(job.password, candidate->hash); })) {
                    remember(digest(Kind::basic, candidate->name, job.password), job.generation, true);
                    co_return Outcome{Verdict::accepted, candidate->name, Accounts::hash_tag(*candidate)};
                }
            }
            remember(job.refusal, job.generation, false);
            co_return Outcome{Verdict::wrong_credentials, {}, 0, std::max<std::size_t>(1, job.candidates.size())};
        },
        net::use_awaitable);
}

net::awaitable<Outcome> Verifier::check(std::string user, std::string password, Direction direction,
                                        std::string mountpoint, Fresh fresh) {
    auto [accounts, decoy_cost, generation] = snapshot();
    const auto& settings = accounts->settings_account();
    // Both comparisons always run, so the time does not tell which one failed.
    const bool user_matches = equal_in_constant_time(user, settings.username);
    const bool password_matches = equal_in_constant_time(password, settings.password);
    if (user_matches && password_matches) co_return Outcome{Verdict::accepted, user};

    // Without file accounts there is no name for the time of a check to tell apart.
    if (accounts->size() == 0) co_return Outcome{Verdict::wrong_credentials, {}};
    const Account* account = accounts->find(user);
    const Digest key = digest(Kind::basic, user, password);
    if (!account || !remembered(key)) {
        if (refused_before(key)) co_return Outcome{Verdict::wrong_credentials, {}};
        if (fresh == Fresh::refused) co_return Outcome{Verdict::throttled, {}};
        std::vector<const Account*> candidates;
        if (account) candidates.push_back(account);
        // A named job: g++ 12 mishandles the lifetime of temporaries inside co_await.
        Job job{accounts, std::move(candidates), decoy_cost, std::move(password), key, generation};
        auto outcome = co_await run(std::move(job), account ? &account->name : nullptr);
        if (outcome.verdict != Verdict::accepted) co_return outcome;
    }
    co_return Outcome{account->rights(direction).allow(mountpoint) ? Verdict::accepted : Verdict::no_right, account->name,
                      Accounts::hash_tag(*account)};
}

net::awaitable<Outcome> Verifier::check_source(std::string password, std::string mountpoint, Fresh fresh) {
    auto [accounts, decoy_cost, generation] = snapshot();
    if (equal_in_constant_time(password, accounts->settings_account().password))
        co_return Outcome{Verdict::accepted, accounts->settings_account().username};
    if (accounts->size() == 0) co_return Outcome{Verdict::wrong_credentials, {}};
    auto candidates = accounts->uploaders(mountpoint);
    for (const Account* candidate : candidates)
        if (remembered(digest(Kind::basic, candidate->name, password)))
            co_return Outcome{Verdict::accepted, candidate->name, Accounts::hash_tag(*candidate)};
    const Digest key = digest(Kind::source, mountpoint, password);
    if (refused_before(key)) co_return Outcome{Verdict::wrong_credentials, {}};
    if (fresh == Fresh::refused) co_return Outcome{Verdict::throttled, {}};
    // A password that names no account is tried against each uploader, its own first: that cost
    // falls on the lane of guesses, never on others' logins, and counts as that many failures.
    Job job{accounts, std::move(candidates), decoy_cost, std::move(password), key, generation};
    co_return co_await run(std::move(job), nullptr);
}

}  // namespace tarnvale::access

// Who may use the hub: accounts with rights per mountpoint, Argon2id password hashes checked off
// the io threads, a throttle on failed logins, the UDP senders' allow list and the TLS context.
// Nothing here logs or reads the settings: callers decide what to log and where values come from.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/thread_pool.hpp>

namespace boost::asio::ssl {
class context;
}

namespace tarnvale::access {

namespace net = boost::asio;

// ---------------------------------------------------------------------------------------------
// Password hashes

// Argon2id cost of new hashes. The default takes tens of milliseconds on purpose.
struct HashCost {
    std::uint32_t iterations = 2;
    std::uint32_t memory_kib = 19 * 1024;
    std::uint32_t lanes = 1;
    bool operator==(const HashCost&) const = default;
};

// The encoded form "$argon2id$v=19$m=…,t=…,p=…$salt$hash" of `password` with a random salt.
std::string hash_password(std::string_view password, const HashCost& cost = {});

// Whether `password` is the one `encoded` was made from. Never true for a malformed hash.
bool verify_password(std::string_view password, const std::string& encoded);

// The cost `encoded` was made with, or nothing when it is not an Argon2id hash this hub checks.
std::optional<HashCost> hash_cost(std::string_view encoded);

// Why `encoded` is not an Argon2id hash this hub checks (unknown form, bad salt, a cost beyond
// what a check may take), or nothing when it is one.
std::optional<std::string> hash_problem(std::string_view encoded);

// The "hash-password" command: reads one password line from `input` (a file descriptor; the
// terminal's echo is off while it reads) and writes its hash and a line end to `output`.
// Returns the exit status; a failure is one line on `error`.
int hash_password_command(int input, std::FILE* output, std::FILE* error, const HashCost& cost = {});

// ---------------------------------------------------------------------------------------------
// Accounts

struct Credentials {
    std::string username;
    std::string password;
};

enum class Direction { upload, download };

// The mountpoints an account may upload to or download from: all, or those listed.
struct Rights {
    bool all = false;
    std::vector<std::string> mountpoints;
    bool allow(std::string_view mountpoint) const;
};

struct Account {
    std::string name;
    std::string hash;  // Argon2id encoded
    Rights upload;
    Rights download;
    std::optional<std::size_t> max_connections;  // at once, any role; none: no cap
    std::optional<std::chrono::sys_days> expires;  // the last day (UTC) it may be used
    const Rights& rights(Direction direction) const { return direction == Direction::upload ? upload : download; }
    // Whether the account may no longer be used at `now`: from the day after `expires`.
    bool expired(std::chrono::system_clock::time_point now) const {
        return expires && std::chrono::floor<std::chrono::days>(now) > *expires;
    }
};

// A file that cannot be read or a line that is not an account. The message names line numbers,
// never a line's text or a hash.
struct AccountsError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The accounts of the accounts file plus the settings' account, which has every right and a
// plain password. Immutable once built: share it as std::shared_ptr<const Accounts>.
class Accounts {
public:
    static constexpr std::size_t max_line = 8 * 1024;
    static constexpr std::size_t max_file = 4 * 1024 * 1024;

    // Only the settings' account: how the hub runs without an accounts file.
    explicit Accounts(Credentials settings_account);

    // One account a line, "name:hash:upload:download[:options]"; `#` starts a comment, blank lines
    // are skipped, CRLF line ends are accepted, blanks around fields and list items are ignored.
    // `upload` and `download` are comma lists of mountpoints, `*` for all, empty for none.
    // `options` is a comma list of "max_connections=N" (N from 1) and "expires=YYYY-MM-DD".
    // Throws AccountsError, whose message leaves naming the file to the caller.
    static Accounts parse(std::string_view text, Credentials settings_account);
    static Accounts load(const std::filesystem::path& file, Credentials settings_account);

    const Credentials& settings_account() const { return settings_account_; }
    // A file account by name; the settings' account is not one.
    const Account* find(std::string_view name) const;
    // File accounts with an upload right on `mountpoint`: whose password a SOURCE request may give.
    // Those naming it come first: a station's own account is tried before accounts for all.
    std::vector<const Account*> uploaders(std::string_view mountpoint) const;
    std::size_t size() const { return accounts_.size(); }
    // The cost most file accounts' hashes have, or nothing without one.
    std::optional<HashCost> usual_cost() const;

    bool may_upload(std::string_view account, std::string_view mountpoint) const {
        return may(account, Direction::upload, mountpoint);
    }
    bool may_download(std::string_view account, std::string_view mountpoint) const {
        return may(account, Direction::download, mountpoint);
    }

    // A fingerprint of the account's password hash, never 0: a grant made under an older
    // password no longer holds once the hash changes.
    static std::uint64_t hash_tag(const Account& account);
    // Whether what `account` was let in for, with the password hash of `hash_tag` (0 for the
    // settings' account), is still granted by these accounts: not when it has expired.
    bool still_grants(std::string_view account, std::uint64_t hash_tag, Direction direction,
                      std::string_view mountpoint,
                      std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;
    // File accounts expired at `now`: when the count grows, open connections are checked again.
    std::size_t expired(std::chrono::system_clock::time_point now) const;

private:
    bool may(std::string_view account, Direction direction, std::string_view mountpoint) const;

    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    Credentials settings_account_;
    std::unordered_map<std::string, Account, NameHash, std::equal_to<>> accounts_;
};

// ---------------------------------------------------------------------------------------------
// Small tables

// Whether two texts are equal, in time that depends on the length of `given` only, never on
// where they differ or on the length of `expected`.
bool equal_in_constant_time(std::string_view given, std::string_view expected);

// Least-recently-used table of at most `capacity` entries keyed by N bytes (addresses, digests);
// the oldest goes to make room. Keys are compared in constant time. Not thread safe.
template <std::size_t N, typename V>
class RecentTable {
public:
    using Key = std::array<unsigned char, N>;

    explicit RecentTable(std::size_t capacity) : capacity_(std::max<std::size_t>(1, capacity)) {}

    // The entry of `key`, now the most recent, or null.
    V* find(const Key& key) {
        const auto it = index_.find(key);
        if (it == index_.end()) return nullptr;
        order_.splice(order_.begin(), order_, it->second);
        return &it->second->second;
    }
    // The entry of `key`, made with `V{}` when missing; now the most recent.
    V& at(const Key& key) {
        if (auto* found = find(key)) return *found;
        if (index_.size() == capacity_) {
            index_.erase(order_.back().first);
            order_.pop_back();
        }
        order_.emplace_front(key, V{});
        index_.emplace(key, order_.begin());
        return order_.front().second;
    }
    void clear() {
        index_.clear();
        order_.clear();
    }
    std::size_t size() const { return index_.size(); }
    // Calls `f(key, value)` for every entry, the most recent first, without reordering.
    template <typename F>
    void for_each(F&& f) const {
        for (const auto& [key, value] : order_) f(key, value);
    }

private:
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept {
            return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(key.data()), N));
        }
    };
    struct KeyEqual {
        bool operator()(const Key& a, const Key& b) const noexcept {
            unsigned char difference = 0;
            for (std::size_t i = 0; i < N; ++i) difference |= a[i] ^ b[i];
            return difference == 0;
        }
    };
    using Order = std::list<std::pair<Key, V>>;
    std::size_t capacity_;
    Order order_;
    std::unordered_map<Key, typename Order::iterator, KeyHash, KeyEqual> index_;
};

// An address as 16 bytes: IPv6 as it is, IPv4 as its v4-mapped IPv6 form, so that a v4-mapped
// sender and its IPv4 address are one.
using AddressKey = std::array<unsigned char, 16>;
AddressKey address_key(const net::ip::address& address);
// The address of a key: IPv4 for a v4-mapped key.
net::ip::address key_address(const AddressKey& key);

// A CIDR range over address keys: an IPv4 /24 is a /120 of its key.
struct AddressRange {
    AddressKey network;  // host bits zero
    unsigned prefix;     // of the 128 bits of the key
    // The range of `prefix` bits around `address`.
    static AddressRange around(const AddressKey& address, unsigned prefix);
    bool contains(const AddressKey& address) const;
};
// "192.0.2.7", "198.51.100.0/24", "2001:db8::/32" (host bits are ignored), or nothing when the
// text is none of these.
std::optional<AddressRange> parse_address_range(std::string_view text);
// The key of the network `address` is in, a /24 of IPv4 or a /64 of IPv6, and its text
// ("192.0.2.0/24", "2001:db8::/64").
AddressKey network_key(const net::ip::address& address);
std::string network_text(const net::ip::address& address);

// ---------------------------------------------------------------------------------------------
// Verifier

enum class Verdict {
    accepted,
    wrong_credentials,  // no account matches: a failed login
    no_right,           // a matching account without the right: refused, not a failed login
    busy,               // the check queue is full: refused, not a failed login
    throttled,          // refused without a check: too many failed logins from the address
    // Given by the caster after an accepted check:
    expired,  // the account's last day has passed
    limit,    // the account holds its max_connections already
    banned,   // the address may not upload for now
};

struct Outcome {
    Verdict verdict;
    std::string account;         // the matching account, when there is one
    std::uint64_t hash_tag = 0;  // Accounts::hash_tag of it; 0 for the settings' account
    // The failed logins a refusal counts as: one per password it was checked against, so that a
    // SOURCE password tried against every uploader buys no more checks than as many guesses.
    std::size_t failures = 1;
    bool operator==(const Outcome&) const = default;
};

// Checks credentials against the current accounts. Argon2 checks run off the io threads, on two
// small pools with bounded queues; the awaiting coroutine resumes on its own executor. A verified
// credential is remembered under a keyed hash (HMAC-SHA256 with a key drawn at start) of the user
// name and password, never the password itself, so that a known client reconnecting costs no
// Argon2 check; a refused one is remembered too, so that a client repeating it costs none either.
// Credentials never seen before cost a check on one of two lanes. The account lane checks a name
// of the file, one check per name at a time, so that a guesser hammering one account holds at most
// one of its threads and a first login of any other account starts at once. Guesses go on a lane
// of their own: unknown names (a check against nothing, at the cost most of the file's hashes
// have, so time does not tell names apart), SOURCE passwords (tried against each uploader) and a
// name whose check is already running. A check for which neither lane has room is answered after
// the time a check takes without one: wrong credentials for an unknown name, busy otherwise.
// Thread safety: every member may be called from any thread.
class Verifier {
public:
    struct Options {
        unsigned threads = 2;               // account lane
        std::size_t queue_limit = 64;       // account lane: checks running or waiting
        unsigned guess_threads = 1;         // guess lane
        std::size_t guess_queue_limit = 4;  // guess lane: checks running or waiting
        std::size_t cache_entries = 10'000; // remembered credentials, each of accepted and refused
    };

    // Whether a credential never seen before may cost a check: not while its network is throttled.
    enum class Fresh { checked, refused };

    Verifier(std::shared_ptr<const Accounts> accounts, Options options);
    explicit Verifier(std::shared_ptr<const Accounts> accounts) : Verifier(std::move(accounts), Options{}) {}
    ~Verifier();
    Verifier(const Verifier&) = delete;
    Verifier& operator=(const Verifier&) = delete;

    // New requests use `accounts`; every remembered credential is forgotten.
    void reload(std::shared_ptr<const Accounts> accounts);
    std::shared_ptr<const Accounts> accounts() const;

    // Basic credentials of an upload or download of `mountpoint`. (Two texts, not Credentials:
    // GCC 12 frees an aggregate parameter of a coroutine wrongly.)
    net::awaitable<Outcome> check(std::string user, std::string password, Direction direction,
                                  std::string mountpoint, Fresh fresh = Fresh::checked);
    // The password of "SOURCE <password> <mountpoint>": an upload with no user name.
    net::awaitable<Outcome> check_source(std::string password, std::string mountpoint, Fresh fresh = Fresh::checked);

    // Argon2 checks run so far: what the cache saves.
    std::uint64_t argon2_checks() const { return argon2_checks_.load(); }

private:
    using Digest = std::array<unsigned char, 32>;
    struct Remembered {};
    // A pool with a bounded queue.
    struct Lane {
        Lane(unsigned threads, std::size_t limit) : limit(limit), pool(std::max(1u, threads)) {}
        bool enter();  // takes a place, unless the queue is full
        std::size_t limit;
        std::atomic<std::size_t> queued{0};
        net::thread_pool pool;
    };
    enum class Kind : unsigned char { basic, source };
    // One check of a password never seen before.
    struct Job {
        std::shared_ptr<const Accounts> accounts;  // keeps the candidates alive
        std::vector<const Account*> candidates;    // none: a check against nothing at `decoy_cost`
        HashCost decoy_cost;
        std::string password;
        Digest refusal;  // remembered when no candidate matches
        std::uint64_t generation;
    };

    struct Snapshot {
        std::shared_ptr<const Accounts> accounts;
        HashCost decoy_cost;
        std::uint64_t generation;
    };
    Snapshot snapshot() const;
    Digest digest(Kind kind, std::string_view name, std::string_view password) const;
    bool remembered(const Digest& digest) const;
    bool refused_before(const Digest& digest) const;
    // Runs `job` on a lane (the account lane when `account` names a file account with no check
    // running there): accepted with the first candidate that matches (remembered), else wrong
    // credentials (remembered as the job's refusal).
    net::awaitable<Outcome> run(Job job, const std::string* account);
    void remember(const Digest& digest, std::uint64_t generation, bool accepted);

    Options options_;
    std::array<unsigned char, 32> key_{};
    mutable std::mutex mutex_;  // guards the members from accounts_ to checking_
    std::shared_ptr<const Accounts> accounts_;
    HashCost decoy_cost_;
    std::uint64_t generation_ = 0;
    mutable RecentTable<32, Remembered> cache_;  // finding one makes it the most recent
    mutable RecentTable<32, Remembered> refused_;
    std::unordered_set<std::string> checking_;  // names with a check on the account lane
    std::atomic<std::uint64_t> argon2_checks_{0};
    std::atomic<std::int64_t> check_micros_{20'000};  // what the last check took
    // Last, so they are joined first: a running check still reaches the members above.
    Lane accounts_lane_;
    Lane guess_lane_;
};

// ---------------------------------------------------------------------------------------------
// Failed-login throttle

// After `failures` failed logins from one address within `window`, that address is refused
// without a check for `block`. Failures are counted per network too (a /24 of IPv4, a /64 of
// IPv6): after `network_failures` within `window`, credentials never seen before from anywhere in
// it cost no check for `block`, while those checked before still pass. Addresses and networks are
// remembered in tables of at most `capacity` entries; the one whose last failure is oldest makes
// room. Time is given by the caller.
// Thread safety: every member may be called from any thread.
class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;
    struct Options {
        std::size_t failures = 10;
        std::size_t network_failures = 30;
        Clock::duration window = std::chrono::seconds(60);
        Clock::duration block = std::chrono::seconds(60);
        std::size_t capacity = 10'000;
    };
    enum class Block { none, network, address };
    // The start of a block: whom it refuses ("192.0.2.7", "192.0.2.0/24") and the failures counted.
    struct Episode {
        Block block;
        std::string refused;
        std::size_t failures;
        bool operator==(const Episode&) const = default;
    };

    LoginThrottle() : LoginThrottle(Options{}) {}
    explicit LoginThrottle(Options options)
        : options_(options), addresses_(options.capacity), networks_(options.capacity) {}

    // What of requests from `address` is refused without a check at `now`.
    Block blocked(const net::ip::address& address, Clock::time_point now);
    // Records `failures` failed logins; returns each block they start, so that the caller reports
    // each episode once.
    std::vector<Episode> record_failure(const net::ip::address& address, Clock::time_point now,
                                        std::size_t failures = 1);

    std::size_t tracked() const;
    const Options& options() const { return options_; }

private:
    struct Entry {
        std::vector<Clock::time_point> failures;  // within the window, oldest first
        Clock::time_point blocked_until{};
    };
    // Counts `failures` in `entry`; whether they start a block after `limit`.
    std::optional<std::size_t> count(Entry& entry, std::size_t limit, std::size_t failures, Clock::time_point now) const;
    Options options_;
    mutable std::mutex mutex_;
    RecentTable<16, Entry> addresses_;
    RecentTable<16, Entry> networks_;
};

// ---------------------------------------------------------------------------------------------
// UDP senders

// Addresses and CIDR ranges, IPv4 and IPv6, of the senders allowed to feed the UDP mountpoint.
class AllowList {
public:
    // "192.0.2.7, 198.51.100.0/24, 2001:db8::/32"; throws std::invalid_argument naming the first
    // bad item.
    static AllowList parse(std::string_view text);

    bool allow(const net::ip::address& sender) const;

private:
    std::vector<AddressRange> ranges_;
};

// At most one warning per sender and `period`, for a table of at most `capacity` senders.
// Thread safety: every member may be called from any thread.
class WarnLimiter {
public:
    using Clock = std::chrono::steady_clock;
    explicit WarnLimiter(Clock::duration period = std::chrono::minutes(1), std::size_t capacity = 10'000)
        : period_(period), table_(capacity) {}

    // Whether a warning about `sender` may be written at `now`; if so, the next one waits a period.
    bool should_warn(const net::ip::address& sender, Clock::time_point now);

private:
    Clock::duration period_;
    std::mutex mutex_;
    RecentTable<16, std::optional<Clock::time_point>> table_;
};

// ---------------------------------------------------------------------------------------------
// Bans

// A bans file that cannot be read or a line that is no address or range; the message names the line.
struct BansError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Addresses and CIDR ranges, IPv4 and IPv6, the caster closes at accept. Immutable once built.
class BanList {
public:
    static constexpr std::size_t max_line = 1024;
    static constexpr std::size_t max_file = 4 * 1024 * 1024;

    BanList() = default;
    // One address or range a line; `#` starts a comment, blank lines are skipped, CRLF line ends
    // and blanks around an entry are accepted. Throws BansError, leaving the file's name to the caller.
    static BanList parse(std::string_view text);
    static BanList load(const std::filesystem::path& file);

    bool banned(const net::ip::address& address) const;
    std::size_t size() const { return entries_; }

private:
    struct KeyHash {
        std::size_t operator()(const AddressKey& key) const noexcept {
            return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
        }
    };
    // Networks by prefix length: a look-up costs one probe per length in use, whatever the count.
    std::vector<std::pair<unsigned, std::unordered_set<AddressKey, KeyHash>>> by_prefix_;
    std::size_t entries_ = 0;
};

// Bans the caster decides on its own: an address whose uploads end `failed_uploads` times within
// `upload_window` without a valid frame may not upload for `upload_ban`; an address refused more
// than `refusals` times within `refusal_window` is closed at accept for `connection_ban`. At most
// `capacity` addresses are remembered; the least recently seen makes room. Time is given by the
// caller. Thread safety: every member may be called from any thread.
class AutoBans {
public:
    using Clock = std::chrono::steady_clock;
    struct Options {
        std::size_t failed_uploads = 3;
        Clock::duration upload_window = std::chrono::minutes(10);
        Clock::duration upload_ban = std::chrono::minutes(10);
        std::size_t refusals = 60;
        Clock::duration refusal_window = std::chrono::minutes(1);
        Clock::duration connection_ban = std::chrono::minutes(10);
        std::size_t capacity = 10'000;
    };
    enum class Kind { uploads, connections };
    struct Ban {
        net::ip::address address;
        Kind kind;
        Clock::time_point until;
        bool operator==(const Ban&) const = default;
    };

    AutoBans() : AutoBans(Options{}) {}
    explicit AutoBans(Options options) : options_(options), table_(options.capacity) {}

    // Each returns the ban when the event starts one, so that the caller reports it once.
    std::optional<Ban> record_failed_upload(const net::ip::address& address, Clock::time_point now);
    // Refusals of an address already closed at accept are not counted: a ban is not prolonged
    // by the connections it closes.
    std::optional<Ban> record_refusal(const net::ip::address& address, Clock::time_point now);

    bool may_upload(const net::ip::address& address, Clock::time_point now) const;
    bool may_connect(const net::ip::address& address, Clock::time_point now) const;
    // The bans in force at `now`, the most recently seen address first.
    std::vector<Ban> banned(Clock::time_point now) const;
    std::size_t tracked() const;
    const Options& options() const { return options_; }

private:
    struct Entry {
        std::vector<Clock::time_point> failed_uploads;  // within the window, oldest first
        Clock::time_point refusals_since{};
        std::size_t refusals = 0;
        Clock::time_point uploads_banned_until{};
        Clock::time_point connections_banned_until{};
    };
    Options options_;
    mutable std::mutex mutex_;
    mutable RecentTable<16, Entry> table_;  // finding one makes it the most recent
};

// ---------------------------------------------------------------------------------------------
// Connection limits

// Connections held now by key (an account, an address, or "" for all), each key under a limit.
// Keys are dropped when their last connection goes, so the table holds live connections only.
// Thread safety: every member may be called from any thread. A hold keeps the counts it is one
// of, so it may outlive the tally (a connection's frame destroyed after its caster).
class Tally {
    struct Counts;

public:
    // A place held under a key; given back when it goes.
    class Hold {
    public:
        Hold(Hold&& other) noexcept = default;
        Hold& operator=(Hold&& other) noexcept {
            if (this != &other) {
                release();
                counts_ = std::move(other.counts_);
                key_ = std::move(other.key_);
            }
            return *this;
        }
        ~Hold() { release(); }
        const std::string& key() const { return key_; }

    private:
        friend class Tally;
        Hold(std::shared_ptr<Counts> counts, std::string key) : counts_(std::move(counts)), key_(std::move(key)) {}
        void release();
        std::shared_ptr<Counts> counts_;
        std::string key_;
    };

    Tally();
    // A place under `key` when fewer than `limit` are held (0: no limit), or nothing.
    std::optional<Hold> try_hold(std::string key, std::size_t limit);
    std::size_t held(std::string_view key) const;

private:
    struct Counts {
        std::mutex mutex;
        std::unordered_map<std::string, std::size_t> held;
    };
    std::shared_ptr<Counts> counts_;
};

// ---------------------------------------------------------------------------------------------
// TLS

// A certificate or key that cannot serve. The message says which file and why, never its content.
struct TlsError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A server context for TLS 1.2 and 1.3 only, without renegotiation, holding the PEM certificate
// chain and its private key. An encrypted key is refused, never prompted for. Throws TlsError.
std::shared_ptr<net::ssl::context> load_tls_context(const std::filesystem::path& certificate_chain,
                                                    const std::filesystem::path& private_key);

}  // namespace tarnvale::access

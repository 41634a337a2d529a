/*
 * Turns the text of an accounts file into a table and answers from it which account may upload to
 * or download from a mountpoint. load reads the file up to a size bound and hands it to parse,
 * which goes line by line and throws AccountsError at the first bad one, so a caller gets a whole
 * table or none. The account from the settings stays outside the table: may grants it everything,
 * and parse refuses a line with its name. A caller can keep the value of hash_tag and later ask
 * still_grants, even of another Accounts object, whether the right stands.
 */
#include <charconv>

#include <fmt/format.h>

#include "access/access.hpp"
#include "access/read_file.hpp"
#include "runtime/text.hpp"

namespace tarnvale::access {

namespace {

AccountsError line_error(std::size_t line, std::string_view why) {
    return AccountsError(fmt::format("line {}: {}", line, why));
}

// A blank field means no rights and is no error, but a blank item between commas throws. "*" may
// stand beside names: "*,BASE1" sets all and also keeps BASE1, which uploaders uses for its order.
Rights parse_rights(std::string_view field, std::size_t line, std::string_view which) {
    Rights rights;
    if (runtime::trim_blanks(field).empty()) return rights;
    for (auto item : runtime::split(field, ',')) {
        item = runtime::trim_blanks(item);
        if (item.empty()) throw line_error(line, fmt::format("an empty mountpoint name in the {} list", which));
        if (item == "*")
            rights.all = true;
        else
            rights.mountpoints.emplace_back(item);
    }
    return rights;
}

// from_chars stops at the first character that is no digit, so "5x" fails on the end check, and a
// number too large for size_t fails on the error code. A limit that is set is therefore at least
// 1.
std::size_t parse_max_connections(std::string_view value, std::size_t line) {
    std::size_t n = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (value.empty() || error != std::errc{} || end != value.data() + value.size() || n == 0)
        throw line_error(line, "max_connections is not a whole number from 1");
    return n;
}

std::chrono::sys_days parse_date(std::string_view value, std::size_t line) {
    unsigned year = 0, month = 0, day = 0;
    // Wants exactly length digits: "1x" stops after one, so end falls short and the part is
    // refused.
    const auto number = [&](std::size_t from, std::size_t length, auto& out) {
        const auto* first = value.data() + from;
        const auto [end, error] = std::from_chars(first, first + length, out);
        return error == std::errc{} && end == first + length;
    };
    // The size test must stay first, since number reads at fixed offsets and && keeps it from
    // running on shorter text.
    const bool shaped = value.size() == 10 && value[4] == '-' && value[7] == '-' && number(0, 4, year) &&
                        number(5, 2, month) && number(8, 2, day);
    // The parts can have the right shape and still be no day: 30 February passes shaped and fails
    // date.ok().
    const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(year)), std::chrono::month(month), std::chrono::day(day)};
    if (!shaped || !date.ok()) throw line_error(line, "expires is not a date YYYY-MM-DD");
    return date;
}

// Sets only the options that are given and leaves the others empty. The optional itself tells
// whether an option was seen, so a repeat fails the first two branches and falls to "given twice";
// that branch must stay after them.
void parse_options(std::string_view field, std::size_t line, Account& account) {
    if (runtime::trim_blanks(field).empty()) return;
    for (auto item : runtime::split(field, ',')) {
        item = runtime::trim_blanks(item);
        // Without an equals sign the whole item is the key and the value is empty, so a bare
        // "expires" is refused by parse_date, not as an unknown option.
        const auto equals = item.find('=');
        const auto key = runtime::trim_blanks(item.substr(0, equals));
        const auto value = equals == std::string_view::npos ? std::string_view{}
                                                            : runtime::trim_blanks(item.substr(equals + 1));
        // The option's text is never quoted: a misplaced hash could be in it.
        if (key == "max_connections" && !account.max_connections)
            account.max_connections = parse_max_connections(value, line);
        else if (key == "expires" && !account.expires)
            account.expires = parse_date(value, line);
        else if (key == "max_connections" || key == "expires")
            throw line_error(line, fmt::format("{} given twice", key));
        else
            throw line_error(line, "an unknown option (known: max_connections=N, expires=YYYY-MM-DD)");
    }
}

}  // namespace

bool Rights::allow(std::string_view mountpoint) const {
    return all || std::ranges::find(mountpoints, mountpoint) != mountpoints.end();
}

Accounts::Accounts(Credentials settings_account) : settings_account_(std::move(settings_account)) {}

Accounts Accounts::parse(std::string_view text, Credentials settings_account) {
    if (text.size() > max_file) throw AccountsError(fmt::format("longer than {} bytes", max_file));
    Accounts result(std::move(settings_account));
    // Its keys are views into text, which outlives the map.
    std::unordered_map<std::string_view, std::size_t> first_line;
    std::size_t number = 0;
    for (auto line : runtime::split(text, '\n')) {
        // Counted before anything is skipped, so blank and comment lines keep the reported numbers
        // in step with the file.
        ++number;
        if (line.size() > max_line) throw line_error(number, fmt::format("longer than {} bytes", max_line));
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Cut before the split, so colons in a comment make no fields. It also means that no field
        // can contain a hash sign.
        line = line.substr(0, line.find('#'));
        if (runtime::trim_blanks(line).empty()) continue;

        const auto fields = runtime::split(line, ':');
        if (fields.size() != 4 && fields.size() != 5) throw line_error(number, "not name:hash:upload:download");
        const auto name = runtime::trim_blanks(fields[0]);
        if (name.empty()) throw line_error(number, "an empty account name");
        // may answers for this name before it looks in the table, so rights written on such a line
        // would have no effect there.
        if (name == result.settings_account_.username)
            throw line_error(number, "the name of the account the settings give (TVL_AUTH_USERNAME)");
        // On a repeat emplace keeps the earlier entry, so first->second is the line that had the
        // name first.
        const auto [first, unique] = first_line.emplace(name, number);
        if (!unique) throw AccountsError(fmt::format("lines {} and {} name the same account", first->second, number));
        const auto hash = runtime::trim_blanks(fields[1]);
        if (const auto problem = hash_problem(hash)) throw line_error(number, "the password hash: " + *problem);

        // Braces evaluate from left to right, so a fault in the upload list is reported before one
        // in the download list.
        Account account{std::string(name), std::string(hash), parse_rights(fields[2], number, "upload"),
                        parse_rights(fields[3], number, "download"), std::nullopt, std::nullopt};
        if (fields.size() == 5) parse_options(fields[4], number, account);
        result.accounts_.emplace(account.name, std::move(account));
    }
    return result;
}

Accounts Accounts::load(const std::filesystem::path& file, Credentials settings_account) {
    std::string error;
    const auto text = detail::read_bounded(file, max_file, error);
    // Without this a failed read would pass for an empty file and give a table with no accounts.
    if (!error.empty()) throw AccountsError("cannot be read: " + error);
    return parse(text, std::move(settings_account));
}

// The pointer leads into this table and must not be used after it is gone. The settings account is
// not found here.
const Account* Accounts::find(std::string_view name) const {
    const auto it = accounts_.find(name);
    return it == accounts_.end() ? nullptr : &it->second;
}

// Accounts that list the mountpoint by name come before those that have it only through "*";
// within both groups the table's order stays. The settings account is not among them, though may
// lets it upload.
std::vector<const Account*> Accounts::uploaders(std::string_view mountpoint) const {
    std::vector<const Account*> found;
    for (const auto& [name, account] : accounts_)
        if (account.upload.allow(mountpoint)) found.push_back(&account);
    std::ranges::stable_partition(found, [&](const Account* account) {
        return std::ranges::find(account->upload.mountpoints, mountpoint) != account->upload.mountpoints.end();
    });
    return found;
}

// Tallies the accounts by hash cost and returns the commonest; on a tie, the one met first. Hashes
// without a readable cost are left out, and if none has one the result is empty.
std::optional<HashCost> Accounts::usual_cost() const {
    std::vector<std::pair<HashCost, std::size_t>> costs;
    for (const auto& [name, account] : accounts_) {
        const auto cost = hash_cost(account.hash);
        if (!cost) continue;
        const auto it = std::ranges::find(costs, *cost, &std::pair<HashCost, std::size_t>::first);
        if (it == costs.end())
            costs.emplace_back(*cost, 1);
        else
            ++it->second;
    }
    if (costs.empty()) return std::nullopt;
    return std::ranges::max_element(costs, {}, &std::pair<HashCost, std::size_t>::second)->first;
}

bool Accounts::may(std::string_view account, Direction direction, std::string_view mountpoint) const {
    if (account == settings_account_.username) return true;
    const auto* found = find(account);
    return found && found->rights(direction).allow(mountpoint);
}

// Setting the lowest bit keeps the tag from being 0, which still_grants takes for the settings
// account. The value of std::hash is only sure to repeat within one run of the program, so a tag
// must not be stored beyond it.
std::uint64_t Accounts::hash_tag(const Account& account) {
    return std::hash<std::string>{}(account.hash) | 1;
}

// Refuses once the account is gone, its hash has another tag, it has expired or the right was
// taken away. Unlike may, it looks at the expiry.
bool Accounts::still_grants(std::string_view account, std::uint64_t hash_tag, Direction direction,
                            std::string_view mountpoint, std::chrono::system_clock::time_point now) const {
    if (hash_tag == 0) return account == settings_account_.username;
    const auto* found = find(account);
    if (!found || Accounts::hash_tag(*found) != hash_tag || found->expired(now)) return false;
    return found->rights(direction).allow(mountpoint);
}

std::size_t Accounts::expired(std::chrono::system_clock::time_point now) const {
    return static_cast<std::size_t>(
        std::ranges::count_if(accounts_, [&](const auto& entry) { return entry.second.expired(now); }));
}

}  // namespace tarnvale::access

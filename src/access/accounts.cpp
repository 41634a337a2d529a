#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "access/access.hpp"
#include "runtime/text.hpp"

namespace tarnvale::access {

namespace {

AccountsError line_error(std::size_t line, std::string_view why) {
    return AccountsError(fmt::format("line {}: {}", line, why));
}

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

}  // namespace

bool Rights::allow(std::string_view mountpoint) const {
    return all || std::ranges::find(mountpoints, mountpoint) != mountpoints.end();
}

Accounts::Accounts(Credentials settings_account) : settings_account_(std::move(settings_account)) {}

Accounts Accounts::parse(std::string_view text, Credentials settings_account) {
    if (text.size() > max_file) throw AccountsError(fmt::format("longer than {} bytes", max_file));
    Accounts result(std::move(settings_account));
    std::unordered_map<std::string_view, std::size_t> first_line;
    std::size_t number = 0;
    for (auto line : runtime::split(text, '\n')) {
        ++number;
        if (line.size() > max_line) throw line_error(number, fmt::format("longer than {} bytes", max_line));
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = line.substr(0, line.find('#'));
        if (runtime::trim_blanks(line).empty()) continue;

        const auto fields = runtime::split(line, ':');
        if (fields.size() != 4) throw line_error(number, "not name:hash:upload:download");
        const auto name = runtime::trim_blanks(fields[0]);
        if (name.empty()) throw line_error(number, "an empty account name");
        if (name == result.settings_account_.username)
            throw line_error(number, "the name of the account the settings give (TVL_AUTH_USERNAME)");
        const auto [first, unique] = first_line.emplace(name, number);
        if (!unique) throw AccountsError(fmt::format("lines {} and {} name the same account", first->second, number));
        const auto hash = runtime::trim_blanks(fields[1]);
        if (const auto problem = hash_problem(hash)) throw line_error(number, "the password hash: " + *problem);

        Account account{std::string(name), std::string(hash), parse_rights(fields[2], number, "upload"),
                        parse_rights(fields[3], number, "download")};
        result.accounts_.emplace(account.name, std::move(account));
    }
    return result;
}

Accounts Accounts::load(const std::filesystem::path& file, Credentials settings_account) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw AccountsError(fmt::format("cannot be read: {}", std::strerror(errno)));
    std::string text;
    char buffer[64 * 1024];
    int error = 0;
    for (;;) {
        const auto n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : 0;
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > max_file) break;
    }
    ::close(fd);
    if (error != 0) throw AccountsError(fmt::format("cannot be read: {}", std::strerror(error)));
    return parse(text, std::move(settings_account));
}

const Account* Accounts::find(std::string_view name) const {
    const auto it = accounts_.find(name);
    return it == accounts_.end() ? nullptr : &it->second;
}

std::vector<const Account*> Accounts::uploaders(std::string_view mountpoint) const {
    std::vector<const Account*> found;
    for (const auto& [name, account] : accounts_)
        if (account.upload.allow(mountpoint)) found.push_back(&account);
    return found;
}

bool Accounts::may(std::string_view account, Direction direction, std::string_view mountpoint) const {
    if (account == settings_account_.username) return true;
    const auto* found = find(account);
    return found && found->rights(direction).allow(mountpoint);
}

std::uint64_t Accounts::hash_tag(const Account& account) {
    return std::hash<std::string>{}(account.hash) | 1;
}

bool Accounts::still_grants(std::string_view account, std::uint64_t hash_tag, Direction direction,
                            std::string_view mountpoint) const {
    if (hash_tag == 0) return account == settings_account_.username;
    const auto* found = find(account);
    if (!found || Accounts::hash_tag(*found) != hash_tag) return false;
    return found->rights(direction).allow(mountpoint);
}

}  // namespace tarnvale::access

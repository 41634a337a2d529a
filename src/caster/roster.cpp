#include "caster/roster.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>

namespace tarnvale::caster {

void SourceRoster::add(Member member) {
    std::lock_guard lock(mutex_);
    members_.push_back(std::move(member));
}

void SourceRoster::remove(const void* connection) {
    std::lock_guard lock(mutex_);
    std::erase_if(members_, [&](const Member& member) { return member.connection == connection; });
}

void SourceRoster::recheck_all(const std::shared_ptr<SourceRoster>& roster) {
    std::lock_guard lock(roster->mutex_);
    for (const auto& member : roster->members_)
        boost::asio::post(member.executor, [roster, connection = member.connection, recheck = member.recheck] {
            if (roster->contains(connection)) recheck(connection);
        });
}

bool SourceRoster::contains(const void* connection) {
    std::lock_guard lock(mutex_);
    return std::ranges::any_of(members_, [&](const Member& member) { return member.connection == connection; });
}

}  // namespace tarnvale::caster

#include "caster/roster.hpp"

#include <boost/asio/post.hpp>

namespace tarnvale::caster {

void SourceRoster::add(const std::shared_ptr<const Recheck>& recheck, boost::asio::any_io_executor executor) {
    std::lock_guard lock(mutex_);
    // Those that have gone are forgotten here, so the roster holds no more than the sources it had.
    std::erase_if(members_, [](const Member& member) { return member.recheck.expired(); });
    members_.push_back({recheck, std::move(executor)});
}

void SourceRoster::recheck_all() {
    std::lock_guard lock(mutex_);
    for (const auto& member : members_)
        // Locked on the source's own thread, where it cannot end while its recheck runs.
        boost::asio::post(member.executor, [weak = member.recheck] {
            if (const auto recheck = weak.lock()) (*recheck)();
        });
}

}  // namespace tarnvale::caster

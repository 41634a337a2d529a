// The connections of one caster that are sources now. Private to src/caster.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace tarnvale::caster {

// A reload must reach the sources though they wait on their sockets, not on a channel;
// subscribers are woken through their channels.
class SourceRoster {
public:
    struct Member {
        void* connection;
        boost::asio::any_io_executor executor;
        void (*recheck)(void* connection);
    };
    void add(Member member);
    void remove(const void* connection);
    // Has each member check its right again, on its own thread, where a member that is still
    // here cannot end while it does. `roster` must outlive what is posted.
    static void recheck_all(const std::shared_ptr<SourceRoster>& roster);

private:
    bool contains(const void* connection);
    std::mutex mutex_;
    std::vector<Member> members_;
};

}  // namespace tarnvale::caster

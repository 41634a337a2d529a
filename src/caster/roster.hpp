// The connections of one caster that are sources now. Private to src/caster.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace tarnvale::caster {

// A reload must reach the sources though they wait on their sockets, not on a channel;
// subscribers are woken through their channels.
class SourceRoster {
public:
    // How a source is told to check its right again. The roster holds it weakly and the source
    // owns it, so a recheck that arrives after the source has gone finds nothing, whatever
    // connection took its place or its address.
    using Recheck = std::function<void()>;

    // `recheck` is called on `executor`, which must run the source's task.
    void add(const std::shared_ptr<const Recheck>& recheck, boost::asio::any_io_executor executor);
    // Has each source that is still there check its right again, on its own thread.
    void recheck_all();

private:
    struct Member {
        std::weak_ptr<const Recheck> recheck;
        boost::asio::any_io_executor executor;
    };
    std::mutex mutex_;
    std::vector<Member> members_;
};

}  // namespace tarnvale::caster

// An io_context run by one worker thread for as long as the object lives.
#pragma once

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace tarnvale::test {

class IoThread {
public:
    IoThread() = default;
    IoThread(const IoThread&) = delete;
    IoThread& operator=(const IoThread&) = delete;
    // Tasks still running are destroyed with the context, after the thread has stopped.
    ~IoThread() {
        ioc_.stop();
        worker_.join();
    }

    boost::asio::io_context& context() { return ioc_; }
    boost::asio::any_io_executor executor() { return ioc_.get_executor(); }

private:
    boost::asio::io_context ioc_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
        boost::asio::make_work_guard(ioc_);
    std::thread worker_{[this] { ioc_.run(); }};
};

}  // namespace tarnvale::test

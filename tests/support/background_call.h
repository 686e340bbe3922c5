// A call that may block, run on a thread of its own, so that a test can tell whether it returns
// within a bound and make it return when it does not.
//
//   zvtest::BackgroundCall<int> closing([&] { return close_it(); }, [&] { gate.release(); });
//   EXPECT_TRUE(closing.returned_within(std::chrono::seconds(60))) << "the close waits";
//   EXPECT_EQ(closing.get(), ETIMEDOUT);
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <utility>

namespace zvtest {

// Runs |call| on a thread of its own from construction. |unblock| must make a blocked call return
// (release what it waits on, close its peer); it runs once at most: when the call has not
// returned within the bound a test asked for, or at the object's end while the call still runs
// (a test that stopped on a failed assertion), before the object waits for the call.
template <class R> class BackgroundCall {
public:
    BackgroundCall(std::function<R()> call, std::function<void()> unblock)
        : unblock_(std::move(unblock)), result_(std::async(std::launch::async, std::move(call))) {}
    ~BackgroundCall() {
        if (result_.valid() &&
            result_.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            unblock();
    } // result_'s end waits for the thread
    BackgroundCall(const BackgroundCall &) = delete;
    BackgroundCall &operator=(const BackgroundCall &) = delete;

    // Whether the call returned within |bound| (a generous one: no machine is that slow); when
    // not, the call is unblocked.
    bool returned_within(std::chrono::seconds bound) {
        const bool in_time = result_.wait_for(bound) == std::future_status::ready;
        if (!in_time)
            unblock();
        return in_time;
    }

    // What the call returned; waits for it.
    R get() { return result_.get(); }

private:
    void unblock() {
        if (!unblocked_)
            unblock_();
        unblocked_ = true;
    }

    std::function<void()> unblock_;
    bool unblocked_ = false;
    std::future<R> result_;
};

} // namespace zvtest

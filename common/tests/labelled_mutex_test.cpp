/*
 * Checks a mutex that owns its value and becomes poisoned when a holder is stopped by an
 * exception. The tests separate leaving a guard's scope normally from leaving it by unwinding,
 * then look at what the next taker meets: a LockPoisoned that carries the label as its text and
 * the slot name beside it.
 */
#include "common/labelled_mutex.hpp"

#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

using common::LabelledMutex;
using common::LockPoisoned;

TEST(LabelledMutex, GuardsItsValueAndStaysHealthyInNormalUse) {
    LabelledMutex<int> counter("lock", 0);
    std::thread a([&] {
        // The guard is a temporary that lives to the end of the statement, so each increment takes
        // and releases the lock. Updates lost between the threads would leave the total below
        // 20000.
        for (int i = 0; i < 10000; ++i)
            ++*counter.lock();
    });
    std::thread b([&] {
        for (int i = 0; i < 10000; ++i)
            ++*counter.lock();
    });
    a.join();
    b.join();
    EXPECT_EQ(*counter.lock(), 20000);
    EXPECT_FALSE(counter.poisoned());
}

TEST(LabelledMutex, AnExceptionCaughtWhileHoldingTheGuardDoesNotPoison) {
    LabelledMutex<std::string> slot("config lock");
    {
        // The guard outlives the try block, so the exception is over before the guard is released.
        auto guard = slot.lock();
        try {
            throw std::runtime_error("handled inside");
        } catch (const std::runtime_error&) {
        }
        *guard = "kept";
    }
    EXPECT_FALSE(slot.poisoned());
    EXPECT_EQ(*slot.lock(), "kept");
}

TEST(LabelledMutex, AHolderStoppedWhileHoldingItPoisonsItAndTheNextTakerStopsWithTheLabel) {
    LabelledMutex<std::string> slot("session lock");
    // The guard is destroyed while the exception unwinds the block, before EXPECT_THROW catches
    // it.
    EXPECT_THROW(
        {
            auto guard = slot.lock();
            *guard = "half-updated";
            throw std::runtime_error("holder stopped");
        },
        std::runtime_error);
    EXPECT_TRUE(slot.poisoned());

    // The second attempt shows that poison stays after it has been reported, and that the failed
    // first take did not keep the mutex locked.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            auto guard = slot.lock();
            FAIL() << "a poisoned lock was taken";
        } catch (const LockPoisoned& stopped) {
            EXPECT_STREQ(stopped.what(), "session lock");
        }
    }
    // The mutex itself was released: another thread meets the same stop
    // instead of blocking.
    std::thread other([&] { EXPECT_THROW((void)slot.lock(), LockPoisoned); });
    other.join();
}

// Two mutexes that must print the same label are told apart by their slot
// names where the stop is caught; what() stays the label, and a mutex given no
// slot name reports its label as its slot.
TEST(LabelledMutex, APoisonedLockReportsItsSlotWhileItsTextStaysTheLabel) {
    LabelledMutex<int> first("lock", common::LockSlot{"first slot"}, 1);
    LabelledMutex<int> second("lock", common::LockSlot{"second slot"}, 2);
    LabelledMutex<int> unnamed("engine lock", 3);
    struct Row {
        LabelledMutex<int>& mutex;
        int value;
        const char* text;
        const char* slot;
    };
    // The rows hold references, so the loop poisons the three mutexes themselves, each after one
    // healthy take.
    for (const Row& row : {Row{first, 1, "lock", "first slot"}, Row{second, 2, "lock", "second slot"},
                           Row{unnamed, 3, "engine lock", "engine lock"}}) {
        SCOPED_TRACE(row.slot);
        EXPECT_EQ(*row.mutex.lock(), row.value);
        EXPECT_EQ(row.mutex.slot(), row.slot);
        EXPECT_THROW(
            {
                auto guard = row.mutex.lock();
                throw std::runtime_error("holder stopped");
            },
            std::runtime_error);
        try {
            (void)row.mutex.lock();
            ADD_FAILURE() << "a poisoned lock was taken";
        } catch (const LockPoisoned& stopped) {
            EXPECT_STREQ(stopped.what(), row.text);
            EXPECT_EQ(stopped.slot(), row.slot);
        }
    }
}

TEST(LabelledMutex, MeetingAPoisonedLockWhileHoldingAnotherPoisonsThatOneToo) {
    LabelledMutex<int> config("config lock", 1);
    LabelledMutex<int> session("session lock", 2);
    EXPECT_THROW(
        {
            auto guard = session.lock();
            throw std::runtime_error("stop");
        },
        std::runtime_error);
    // Taking `inner` throws while `outer` is held, so unwinding releases `outer` in the same way
    // as any stopped holder and the poison spreads to config.
    EXPECT_THROW(
        {
            auto outer = config.lock();
            auto inner = session.lock();
        },
        LockPoisoned);
    EXPECT_TRUE(config.poisoned());
}

}  // namespace

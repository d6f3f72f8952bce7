// The port's lifetime on its own, with a fake owner: a close waits for other
// threads' calls but not for the closer's own outer calls (the outermost
// one hands the control back as it leaves), waits for other threads'
// dispatches, and the port is freed once, by the end of its last use.
#include "port/port_lifetime.h"
#include "support/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace hublane {
namespace {

using test::Event;

constexpr HL_RESULT kDeleteResult = 0x40001234u;

class FakeOwner final : public CPortLifetime::COwner {
public:
    HL_RESULT HandBackControl() noexcept override
    {
        ++handBacks;
        return kDeleteResult;
    }
    void Free() noexcept override { ++frees; }

    std::atomic<int> handBacks{0};
    std::atomic<int> frees{0};
};

// One call's use of the port on the calling thread, as the connector makes
// it: counted, then linked; unlinked, then ended.
class CallUse {
public:
    CallUse(CPortLifetime& lifetime, CThreadContext& context) : m_lifetime(lifetime), m_context(context)
    {
        m_lifetime.AddCallUse();
        m_use.Link(m_context, &m_lifetime, false);
    }
    ~CallUse() { End(); }
    CallUse(const CallUse&) = delete;
    CallUse& operator=(const CallUse&) = delete;
    void End()
    {
        if (!m_ended) {
            m_ended = true;
            m_use.Unlink(m_context);
            m_lifetime.EndCallUse({m_context, &m_lifetime});
        }
    }

private:
    CPortLifetime& m_lifetime;
    CThreadContext& m_context;
    CPortUse m_use;
    bool m_ended = false;
};

class PortLifetime : public ::testing::Test {
protected:
    // A thread that uses the port (by a call, or by a dispatch) until told
    // to leave.
    class OtherThread {
    public:
        OtherThread(CPortLifetime& lifetime, bool dispatch)
            : m_thread([this, &lifetime, dispatch] {
                  CThreadContext::CScope context;
                  if (dispatch) {
                      CPortLifetime::CDispatchUse use(lifetime, *context, &lifetime);
                      Hold();
                  } else {
                      CallUse use(lifetime, *context);
                      Hold();
                  }
              })
        {
            EXPECT_TRUE(m_inside.Wait());
        }
        ~OtherThread() { Leave(); }
        void Leave()
        {
            m_leave.Set();
            if (m_thread.joinable()) {
                m_thread.join();
            }
        }

    private:
        void Hold()
        {
            m_inside.Set();
            EXPECT_TRUE(m_leave.Wait());
        }
        Event m_inside, m_leave;
        std::thread m_thread;
    };

    // Closes on a thread of its own from inside one call, as HL_Close does.
    class Closer {
    public:
        Closer(CPortLifetime& lifetime, bool waitForEvents)
            : m_thread([this, &lifetime, waitForEvents] {
                  CThreadContext::CScope context;
                  CallUse use(lifetime, *context);
                  EXPECT_TRUE(lifetime.ClaimClose());
                  result = lifetime.FinishClose({*context, &lifetime}, waitForEvents);
                  returned.Set();
              })
        {
        }
        ~Closer() { m_thread.join(); }

        HL_RESULT result = HL_ERR_FAILED;
        Event returned;

    private:
        std::thread m_thread;
    };

    test::Watchdog watchdog{"port lifetime", std::chrono::seconds(20)};
    FakeOwner owner;
    CPortLifetime lifetime{owner};
};

TEST_F(PortLifetime, ACloseWaitsForAnotherThreadsCall)
{
    OtherThread caller(lifetime, false);
    {
        Closer closer(lifetime, true);
        EXPECT_FALSE(closer.returned.Wait(std::chrono::milliseconds(100)));
        EXPECT_TRUE(lifetime.CloseStarted());
        EXPECT_EQ(owner.handBacks.load(), 0);
        caller.Leave();
        EXPECT_TRUE(closer.returned.Wait());
        EXPECT_EQ(closer.result, kDeleteResult);
    }
    EXPECT_EQ(owner.handBacks.load(), 1);
    EXPECT_EQ(owner.frees.load(), 1);  // by the closer's own call, the last use
}

TEST_F(PortLifetime, ACloseInsideOuterCallsOfItsThreadLeavesTheHandBackToTheOutermost)
{
    CThreadContext::CScope context;
    CallUse outer(lifetime, *context);
    {
        CallUse middle(lifetime, *context);
        CallUse inner(lifetime, *context);
        ASSERT_TRUE(lifetime.ClaimClose());
        // Returns at once: the outer calls may hold what another thread's
        // call waits for.
        EXPECT_EQ(lifetime.FinishClose({*context, &lifetime}, true), HL_OK);
    }
    EXPECT_EQ(owner.handBacks.load(), 0);
    EXPECT_EQ(owner.frees.load(), 0);
    outer.End();
    EXPECT_EQ(owner.handBacks.load(), 1);
    EXPECT_EQ(owner.frees.load(), 1);
}

TEST_F(PortLifetime, TheOutermostCallWaitsForOtherThreadsCallsBeforeItHandsBack)
{
    OtherThread caller(lifetime, false);
    Event outerLeft;
    std::thread closer([&] {
        CThreadContext::CScope context;
        CallUse outer(lifetime, *context);
        {
            CallUse inner(lifetime, *context);
            ASSERT_TRUE(lifetime.ClaimClose());
            EXPECT_EQ(lifetime.FinishClose({*context, &lifetime}, true), HL_OK);
        }
        outer.End();
        outerLeft.Set();
    });
    EXPECT_FALSE(outerLeft.Wait(std::chrono::milliseconds(100)));
    EXPECT_EQ(owner.handBacks.load(), 0);
    caller.Leave();
    EXPECT_TRUE(outerLeft.Wait());
    closer.join();
    EXPECT_EQ(owner.handBacks.load(), 1);
    EXPECT_EQ(owner.frees.load(), 1);
}

// A dispatch on another thread keeps the port alive; the close waits for
// it unless told not to (at HL_Terminate).
class DispatchDuringClose : public PortLifetime, public ::testing::WithParamInterface<bool> {};

TEST_P(DispatchDuringClose, KeepsThePortAndHoldsUpTheCloseUnlessItMustNotWait)
{
    const bool waitForEvents = GetParam();
    OtherThread dispatch(lifetime, true);
    {
        Closer closer(lifetime, waitForEvents);
        if (waitForEvents) {
            EXPECT_FALSE(closer.returned.Wait(std::chrono::milliseconds(100)));
            EXPECT_EQ(owner.handBacks.load(), 1);  // the control goes back first
            dispatch.Leave();
        }
        EXPECT_TRUE(closer.returned.Wait());
        EXPECT_EQ(closer.result, kDeleteResult);
    }
    EXPECT_EQ(owner.frees.load(), waitForEvents ? 1 : 0);
    dispatch.Leave();
    EXPECT_EQ(owner.handBacks.load(), 1);
    EXPECT_EQ(owner.frees.load(), 1);  // by the last use, whichever it was
}

INSTANTIATE_TEST_SUITE_P(WaitForEvents, DispatchDuringClose, ::testing::Bool());

TEST_F(PortLifetime, ACloseDoesNotWaitForItsOwnThreadsDispatch)
{
    CThreadContext::CScope context;
    {
        // A callback that closes its own connection.
        CPortLifetime::CDispatchUse dispatch(lifetime, *context, &lifetime);
        CallUse call(lifetime, *context);
        ASSERT_TRUE(lifetime.ClaimClose());
        EXPECT_EQ(lifetime.FinishClose({*context, &lifetime}, true), kDeleteResult);
    }
    EXPECT_EQ(owner.frees.load(), 1);
}

TEST_F(PortLifetime, OneCloseClaimsAtATimeAndAGivenBackClaimTakesCallsAgain)
{
    ASSERT_TRUE(lifetime.ClaimClose());
    EXPECT_TRUE(lifetime.CloseStarted());
    EXPECT_FALSE(lifetime.ClaimClose());
    lifetime.UnclaimClose();
    EXPECT_FALSE(lifetime.CloseStarted());
    {
        // Uses end on the fast path again, and free nothing.
        CThreadContext::CScope context;
        CallUse call(lifetime, *context);
    }
    EXPECT_TRUE(lifetime.ClaimClose());
    EXPECT_EQ(owner.frees.load(), 0);
}

TEST_F(PortLifetime, ADiscardedPortIsFreedByItsLastDispatch)
{
    {
        OtherThread dispatch(lifetime, true);
        lifetime.Discard();
        EXPECT_EQ(owner.frees.load(), 0);
    }
    EXPECT_EQ(owner.frees.load(), 1);
    EXPECT_EQ(owner.handBacks.load(), 0);  // a discarded port has no control to give back
}

}  // namespace
}  // namespace hublane

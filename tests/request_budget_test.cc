// The quantity the connections share: what is taken, refused and given back.
#include "http/request_budget.h"

#include <chrono>
#include <future>
#include <ostream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using clock = request_budget::clock;

// A take whose deadline has passed answers at once whether the amount fits.
enum class op { take_now, take_beyond, give_back };

// The tables write false as the result of a take_beyond, where it is not looked at.
struct step_t {
    op kind;
    size_t amount;
    bool result;  // of take_now (taken) and give_back (budget emptied)
};

// The steps run in order on one budget, so each expected result depends on those before it.
struct budget_case_t {
    const char* name;
    size_t capacity;
    std::vector<step_t> steps;
};

// Shows a failing case by its name instead of its bytes.
void PrintTo(const budget_case_t& c, std::ostream* out) { *out << c.name; }

class RequestBudgetTest : public ::testing::TestWithParam<budget_case_t> {};

TEST_P(RequestBudgetTest, TakesRefusesAndGivesBackAsTheStepsSay) {
    const budget_case_t& c = GetParam();
    request_budget budget(c.capacity);
    EXPECT_EQ(budget.capacity(), c.capacity);
    for (size_t i = 0; i < c.steps.size(); ++i) {
        // The checks below share their lines among all steps, so the index tells which one failed.
        // A failed check does not stop the loop, and later steps may fail as a consequence of the
        // first.
        SCOPED_TRACE("step " + std::to_string(i));
        const step_t& s = c.steps[i];
        switch (s.kind) {
            case op::take_now: EXPECT_EQ(budget.take(s.amount, clock::now()), s.result); break;
            // Has no outcome to check here; its effect shows in the results of the steps after it.
            case op::take_beyond: budget.take_beyond_capacity(s.amount); break;
            case op::give_back: EXPECT_EQ(budget.give_back(s.amount), s.result); break;
        }
    }
}

// The last case traced: 8 and then 5 beyond capacity make 13 of 10, so 1 is refused; giving back 8
// leaves 5, which is not empty; 5 more fill the 10, 1 is refused again, and giving back 10 empties
// the budget. In ZeroAlwaysFits, giving back 0 is false because 2 are still taken.
INSTANTIATE_TEST_SUITE_P(
    Steps, RequestBudgetTest,
    ::testing::Values(
        budget_case_t{"TheWholeCapacityFits", 10, {{op::take_now, 10, true}}},
        budget_case_t{"OneMoreDoesNot", 10, {{op::take_now, 10, true}, {op::take_now, 1, false}}},
        budget_case_t{"ARefusedTakeTakesNothing",
                      10,
                      {{op::take_now, 6, true},
                       {op::take_now, 5, false},
                       {op::take_now, 4, true},
                       {op::take_now, 1, false}}},
        budget_case_t{"GivingBackMakesRoom",
                      10,
                      {{op::take_now, 7, true},
                       {op::take_now, 7, false},
                       {op::give_back, 7, true},
                       {op::take_now, 7, true}}},
        budget_case_t{"EmptiedOnlyWhenTheLastIsGivenBack",
                      10,
                      {{op::take_now, 3, true},
                       {op::take_now, 4, true},
                       {op::give_back, 3, false},
                       {op::give_back, 4, true}}},
        budget_case_t{
            "ZeroAlwaysFits",
            2,
            {{op::take_now, 2, true}, {op::take_now, 0, true}, {op::give_back, 0, false}}},
        budget_case_t{"BeyondCapacityIsTakenAtOnce",
                      10,
                      {{op::take_now, 8, true},
                       {op::take_beyond, 5, false},
                       {op::take_now, 1, false},
                       {op::give_back, 8, false},
                       {op::take_now, 5, true},
                       {op::take_now, 1, false},
                       {op::give_back, 10, true},
                       {op::take_now, 10, true}}}),
    [](const ::testing::TestParamInfo<budget_case_t>& info) { return info.param.name; });

TEST(RequestBudget, AWaitingTakeGetsWhatIsGivenBack) {
    // Bounded waits throughout: a give_back that wakes nobody fails the test
    // rather than hanging it.
    const auto patience = std::chrono::seconds(5);
    // Declared before the future, whose destructor waits for its thread: the budget that thread
    // uses by reference thus outlives it, even when an assertion leaves the test early.
    request_budget budget(4);
    ASSERT_TRUE(budget.take(4, clock::now()));
    // The waiter's own deadline, later than the test waits for it, ends it if
    // the give_back below never wakes it.
    auto taken =
        std::async(std::launch::async, [&] { return budget.take(3, clock::now() + 2 * patience); });
    // The give_back must come after the take has begun to wait. Earlier, the take would find room
    // at once and the test would say nothing about waking.
    const auto waited_until = clock::now() + patience;
    while (budget.takes_waiting() == 0 && clock::now() < waited_until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(budget.takes_waiting(), 1u) << "the take never started to wait";
    budget.give_back(4);
    // The 5 seconds waited here end before the waiter's own 10, so a take that merely ran into its
    // deadline is not mistaken for one that was woken.
    ASSERT_TRUE(taken.wait_for(patience) == std::future_status::ready)
        << "give_back did not wake the take waiting for what it gave back";
    EXPECT_TRUE(taken.get());
    EXPECT_EQ(budget.takes_waiting(), 0u);
    // 3 of the 4 are held by the woken take, so 2 do not fit; that giving back 3 then empties the
    // budget shows that it took exactly its amount.
    EXPECT_FALSE(budget.take(2, clock::now()));
    EXPECT_TRUE(budget.give_back(3));
}

TEST(RequestBudget, AWaitingTakeGivesUpAtItsDeadline) {
    request_budget budget(4);
    ASSERT_TRUE(budget.take(3, clock::now()));
    // 3 + 2 exceeds 4 and nobody gives anything back, so the take can end only by its deadline.
    EXPECT_FALSE(budget.take(2, clock::now() + std::chrono::milliseconds(20)));
    // The last unit is still free: a take that gave up leaves nothing reserved.
    EXPECT_TRUE(budget.take(1, clock::now()));
}

TEST(BudgetShare, HoldsWhatItTookAndGivesItAllBackOnce) {
    request_budget budget(10);
    {
        budget_share share(budget);
        // 4 fit, 7 more would make 11 of 10 and are refused, and the 8 beyond capacity bring the
        // share to 12; the refused 7 do not show in held().
        EXPECT_TRUE(share.take(4, clock::now()));
        EXPECT_FALSE(share.take(7, clock::now()));
        share.take_beyond_capacity(8);
        EXPECT_EQ(share.held(), 12u);
        EXPECT_TRUE(share.give_back());
        EXPECT_EQ(share.held(), 0u);
        // False although the budget is empty: a share that holds nothing does not report having
        // emptied it.
        EXPECT_FALSE(share.give_back());
        // Left in the share on purpose when the block ends, for its destructor to return.
        EXPECT_TRUE(share.take(10, clock::now()));
    }
    // The destructor gave back the last take.
    EXPECT_TRUE(budget.take(10, clock::now()));
    // The 10 were taken from the budget directly, so this share holds none of them; they are given
    // back through the budget as well.
    budget_share other(budget);
    EXPECT_FALSE(other.take(1, clock::now()));
    EXPECT_TRUE(budget.give_back(10));
}

TEST(BudgetShare, TwoSharesEmptyTheBudgetOnlyTogether) {
    request_budget budget(10);
    budget_share first(budget);
    budget_share second(budget);
    ASSERT_TRUE(first.take(5, clock::now()));
    ASSERT_TRUE(second.take(5, clock::now()));
    // The second share still holds 5, so the first one's return does not empty the budget; the one
    // that returns last gets true.
    EXPECT_FALSE(first.give_back());
    EXPECT_TRUE(second.give_back());
}

}  // namespace

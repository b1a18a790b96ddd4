/*
 * Checks that KRunnablePool keeps to its thread limit, runs what is posted, frees the tasks it
 * should and starts threads again after a stop or an idle time-out. Tasks report to a shared
 * Board: each enters under the lock, waits at the gate and then records its id. A test closes the
 * gate to hold tasks in mid-run, waits on the Board for a known state and then compares the pool's
 * counts. The Board is declared before the pool, so it outlives the threads that use it. One last
 * test covers KThreadTaskBase, which runs without a pool.
 */
#include "support/runnable_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// What the tasks of one test share: a gate they wait at, and a record of what ran where.
struct Board {
    // Guards the members below. Tests also read them without it, but after Stop, when no pool
    // thread is left.
    std::mutex m;
    std::condition_variable cv;
    // Open at the start, so tasks pass straight through unless a test closes the gate before
    // posting.
    bool open = true;
    // Counts tasks waiting at the gate as well.
    int running = 0;
    int maxRunning = 0;
    // Ids in the order in which the tasks passed the gate and finished.
    std::vector<int> order;
    std::set<std::thread::id> threads;

    // Waits until `pred` holds; false after 10 s (a test failure, not a timing goal).
    template <typename Pred> bool WaitFor(Pred pred) {
        // The predicate is called with m held, so it may read the Board but must not lock m
        // itself.
        std::unique_lock lock(m);
        return cv.wait_for(lock, 10s, pred);
    }
    void SetOpen(bool value) {
        std::lock_guard lock(m);
        open = value;
        cv.notify_all();
    }
};

// Atomic because pool threads destroy tasks too. It is shared by the tests, so each one that
// checks it sets it to 0 first.
std::atomic<int> g_destroyed{0};

class Task : public cf::KRunnable {
public:
    Task(Board& board, int id, bool deleteAfterRun)
        : KRunnable(deleteAfterRun), board_(board), id_(id) {}
    ~Task() override { ++g_destroyed; }

    void Run() override {
        // The lock is given up only while waiting at a closed gate. With the gate open the wait
        // returns at once with the lock still held, so tasks pass one by one. Several can be
        // counted as running together only while the gate is shut.
        std::unique_lock lock(board_.m);
        ++board_.running;
        board_.maxRunning = std::max(board_.maxRunning, board_.running);
        board_.threads.insert(std::this_thread::get_id());
        // Wakes a test that waits for a certain number of running tasks. The call at the end does
        // the same for the finished ones.
        board_.cv.notify_all();
        board_.cv.wait(lock, [this] { return board_.open; });
        --board_.running;
        board_.order.push_back(id_);
        board_.cv.notify_all();
    }

private:
    Board& board_;
    int id_;
};

TEST(KRunnablePool, RunsOnAtMostTheThreadLimit) {
    Board board;
    // Must come before the posts, or tasks could finish before the counts below are taken.
    board.SetOpen(false);
    g_destroyed = 0;
    {
        cf::KRunnablePool pool(3);
        for (int i = 0; i < 20; ++i)
            EXPECT_EQ(pool.Post(new Task(board, i, true)), 0);
        // Three tasks now stand at the gate and hold the three threads, so 20 - 3 = 17 are left in
        // the queue.
        EXPECT_TRUE(board.WaitFor([&] { return board.running == 3; }));
        EXPECT_EQ(pool.ThreadCount(), 3);
        EXPECT_EQ(pool.QueuedCount(), 17u);
        // Must come before Stop, which waits for the tasks and would not return while they stand
        // at the gate.
        board.SetOpen(true);
        pool.Stop();
        EXPECT_EQ(pool.ThreadCount(), 0);
    }
    EXPECT_EQ(board.order.size(), 20u);
    EXPECT_EQ(board.maxRunning, 3);
    EXPECT_LE(board.threads.size(), 3u);
    EXPECT_EQ(g_destroyed.load(), 20); // every delete-after-run task was freed
}

TEST(KRunnablePool, OneThreadRunsInPostingOrder) {
    Board board;
    cf::KRunnablePool pool(1);
    // The vector owns the tasks, which are not deleted after their run. It is destroyed before the
    // pool, so Stop has to finish them first.
    std::vector<std::unique_ptr<Task>> tasks;
    for (int i = 0; i < 50; ++i) {
        tasks.push_back(std::make_unique<Task>(board, i, false));
        pool.Post(tasks.back().get());
    }
    pool.Stop();
    ASSERT_EQ(board.order.size(), 50u);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(board.order[static_cast<size_t>(i)], i);
    EXPECT_EQ(board.threads.size(), 1u);
}

TEST(KRunnablePool, KeepsTasksThatAreNotDeleteAfterRun) {
    Board board;
    g_destroyed = 0;
    // Lives on the stack, so the pool must not delete it. The count of 1 below comes from the
    // other task and is taken while this one still exists.
    Task kept(board, 1, false);
    {
        cf::KRunnablePool pool(2);
        pool.Post(&kept);
        pool.Post(new Task(board, 2, true));
        pool.Stop();
        EXPECT_EQ(g_destroyed.load(), 1);
    }
    EXPECT_EQ(board.order.size(), 2u);
}

TEST(KRunnablePool, StopRunsEverythingQueuedAndPoolCanBeUsedAgain) {
    Board board;
    cf::KRunnablePool pool(2);
    for (int i = 0; i < 100; ++i)
        pool.Post(new Task(board, i, true));
    pool.Stop();
    EXPECT_EQ(board.order.size(), 100u);
    EXPECT_EQ(pool.ThreadCount(), 0);
    EXPECT_EQ(pool.QueuedCount(), 0u);

    pool.Post(new Task(board, 100, true));
    // Waits for the task before stopping, so it is the restarted pool that runs it and not the
    // final Stop.
    ASSERT_TRUE(board.WaitFor([&] { return board.order.size() == 101; }));
    pool.Stop();
}

TEST(KRunnablePool, IdleThreadsEndAfterTheTimeOutAndPostsStartNewOnes) {
    Board board;
    // The second argument is the idle time-out in milliseconds.
    cf::KRunnablePool pool(2, 50);
    pool.Post(new Task(board, 1, true));
    ASSERT_TRUE(board.WaitFor([&] { return board.order.size() == 1; }));
    // The thread ends by itself once it has been idle for 50 ms.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The Board hears nothing when a thread ends, so the count is polled, with a deadline against
    // waiting for ever.
    while (pool.ThreadCount() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(pool.ThreadCount(), 0);

    pool.Post(new Task(board, 2, true));
    ASSERT_TRUE(board.WaitFor([&] { return board.order.size() == 2; }));
    pool.Stop();
}

TEST(KRunnablePool, IdleThreadIsWokenForTheNextTask) {
    Board board;
    cf::KRunnablePool pool(1);
    pool.Post(new Task(board, 1, true));
    ASSERT_TRUE(board.WaitFor([&] { return board.order.size() == 1; }));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // A recorded task does not yet mean an idle thread. Without this wait the next post could
    // reach a thread that is still busy, and no wake-up would be tested.
    while (pool.IdleCount() != 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(pool.IdleCount(), 1);
    pool.Post(new Task(board, 2, true));
    ASSERT_TRUE(board.WaitFor([&] { return board.order.size() == 2; }));
    EXPECT_EQ(board.threads.size(), 1u); // the same thread, not a new one
    pool.Stop();
}

// A task that posts a follow-up into its own pool.
class Chain : public cf::KRunnable {
public:
    // The last argument is the number of follow-ups still to come.
    Chain(cf::KRunnablePool& pool, Board& board, int left)
        : KRunnable(true), pool_(pool), board_(board), left_(left) {}
    void Run() override {
        // The short sleep makes it likely that Stop is already waiting when the follow-up is
        // posted.
        std::this_thread::sleep_for(2ms);
        // The follow-up is queued while this task still runs, so the pool is never without work
        // before the chain ends. Starting at 10, the tasks carry 10 down to 0, which makes 11.
        if (left_ > 0)
            pool_.Post(new Chain(pool_, board_, left_ - 1));
        std::lock_guard lock(board_.m);
        board_.order.push_back(left_);
    }

private:
    cf::KRunnablePool& pool_;
    Board& board_;
    int left_;
};

TEST(KRunnablePool, TasksPostingDuringStopDoNotDeadlock) {
    Board board;
    cf::KRunnablePool pool(1);
    pool.Post(new Chain(pool, board, 10));
    pool.Stop(); // returns once the whole chain has run
    EXPECT_EQ(board.order.size(), 11u);
    EXPECT_EQ(pool.ThreadCount(), 0);
}

TEST(KRunnablePool, NullIsRefused) {
    cf::KRunnablePool pool(1);
    // The refusal comes before a thread is started, as the next line shows.
    EXPECT_EQ(pool.Post(nullptr), -1);
    EXPECT_EQ(pool.ThreadCount(), 0);
}

TEST(KRunnablePool, PostsFromManyThreadsAllRun) {
    Board board;
    cf::KRunnablePool pool(3);
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
        // The number t is captured by value, because the loop changes it while the new thread
        // starts.
        posters.emplace_back([&, t] {
            for (int i = 0; i < 250; ++i)
                pool.Post(new Task(board, t * 1000 + i, true));
        });
    }
    // The posters must be done before Stop, so that all 4 * 250 posts are in the queue or already
    // run.
    for (auto& poster : posters)
        poster.join();
    pool.Stop();
    EXPECT_EQ(board.order.size(), 1000u);
    EXPECT_LE(board.maxRunning, 3);
}

class CountedTask : public cf::KThreadTaskBase {
public:
    // The counter belongs to the caller, so it can still be read after the task has been freed.
    explicit CountedTask(int& runs) : runs_(runs) {}
    ~CountedTask() override { ++g_destroyed; }
    void Run() override { ++runs_; }

private:
    int& runs_;
};

// RunOnce deletes the object, so the task must come from new and its pointer must not be used
// afterwards.
TEST(KThreadTaskBase, RunOnceRunsThenFreesTheTask) {
    g_destroyed = 0;
    int runs = 0;
    (new CountedTask(runs))->RunOnce();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(g_destroyed.load(), 1);
}

} // namespace

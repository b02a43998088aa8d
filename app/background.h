#pragma once
// The one way work leaves the GUI thread: a call runs on a worker thread of its own and its
// result comes back through the event loop of the thread that owns the Background. A
// Background destroyed first never hears of the result, and the worker finishes on its own
// without touching it.

#include <QObject>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace qb {

class Background : public QObject {
    Q_OBJECT

public:
    explicit Background(QObject* parent = nullptr);
    ~Background() override;
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    // Runs work() on a new worker thread and later done(result) on this object's thread.
    // work must not touch anything of the GUI thread; it should turn its own failures into
    // its result, since an exception escaping a worker would end the program. Raises
    // std::system_error when no thread can be had; nothing runs then.
    template <class Work, class Done>
    void run(Work work, Done done) {
        using Result = std::invoke_result_t<Work&>;
        std::shared_ptr<Inbox> inbox = inbox_;
        {
            std::lock_guard lock(inbox->mutex);
            ++inbox->running;
        }
        started();
        try {
            std::thread([inbox, work = std::move(work), done = std::move(done)]() mutable {
                auto result = std::make_shared<Result>(work());
                std::lock_guard lock(inbox->mutex);
                if (Background* owner = inbox->owner)
                    // Queued on the owner: if it goes before the call is delivered, the call
                    // is removed with its other pending events.
                    QMetaObject::invokeMethod(
                        owner, [done = std::make_shared<Done>(std::move(done)), result] { (*done)(std::move(*result)); },
                        Qt::QueuedConnection);
                --inbox->running;
                inbox->idle.notify_all();
                finished();
            }).detach();
        } catch (...) {
            {
                std::lock_guard lock(inbox->mutex);
                --inbox->running;
            }
            finished();
            throw;
        }
    }

    // Workers started here that have not finished.
    int running() const;
    // Waits up to limit for every worker started here to finish; true when none is left.
    bool wait(std::chrono::milliseconds limit) const;
    // The same for the workers of every Background of the program: at its end, a worker still
    // inside a network call must not meet the libraries being torn down under it.
    static bool wait_all(std::chrono::milliseconds limit);

private:
    static void started();
    static void finished();

    // What the workers share with their Background: the Background while it exists. The lock
    // makes "is it still there" and "post the result to it" one step that the destructor
    // cannot cut in two.
    struct Inbox {
        std::mutex mutex;
        std::condition_variable idle;
        Background* owner = nullptr;
        int running = 0;
    };
    std::shared_ptr<Inbox> inbox_;
};

// A fixed set of worker threads, one per core, for many small pieces of CPU work (a thread
// made per piece would cost more than the piece). Results come back as Background's do:
// through the event loop of the pool's thread, and never after the pool is gone. The
// destructor drops what has not started and waits for the pieces under way, so a piece may
// use what outlives the pool (the application's fonts, say) but nothing of the GUI thread.
class WorkPool : public QObject {
    Q_OBJECT

public:
    // threads 0: one per core. Threads are made at the first run.
    explicit WorkPool(int threads = 0, QObject* parent = nullptr);
    ~WorkPool() override;
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    int threads() const { return threads_; }

    // Queues work() for a worker and later runs done(result) on this object's thread. work
    // must not throw. Raises std::system_error when no thread can be had at the first run.
    template <class Work, class Done>
    void run(Work work, Done done) {
        using Result = std::invoke_result_t<Work&>;
        push([this, work = std::move(work), done = std::move(done)]() mutable {
            auto result = std::make_shared<Result>(work());
            QMetaObject::invokeMethod(
                this, [done = std::make_shared<Done>(std::move(done)), result] { (*done)(std::move(*result)); },
                Qt::QueuedConnection);
        });
    }

private:
    void push(std::function<void()> piece);
    void serve();

    int threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace qb

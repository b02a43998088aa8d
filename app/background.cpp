#include "background.h"

#include "thread_priority.h"

#include <QThread>

#include <algorithm>

namespace qb {

namespace {

struct AllWorkers {
    std::mutex mutex;
    std::condition_variable idle;
    int running = 0;
};

// Never destroyed: workers may still finish while the program's statics are torn down.
AllWorkers& all_workers() {
    static auto* all = new AllWorkers;
    return *all;
}

}  // namespace

void Background::started() {
    std::lock_guard lock(all_workers().mutex);
    ++all_workers().running;
}

void Background::finished() {
    AllWorkers& all = all_workers();
    std::lock_guard lock(all.mutex);
    --all.running;
    all.idle.notify_all();
}

bool Background::wait_all(std::chrono::milliseconds limit) {
    AllWorkers& all = all_workers();
    std::unique_lock lock(all.mutex);
    return all.idle.wait_for(lock, limit, [&all] { return all.running == 0; });
}

Background::Background(QObject* parent) : QObject(parent), inbox_(std::make_shared<Inbox>()) {
    inbox_->owner = this;
}

Background::~Background() {
    std::lock_guard lock(inbox_->mutex);
    inbox_->owner = nullptr;
}

int Background::running() const {
    std::lock_guard lock(inbox_->mutex);
    return inbox_->running;
}

bool Background::wait(std::chrono::milliseconds limit) const {
    std::unique_lock lock(inbox_->mutex);
    return inbox_->idle.wait_for(lock, limit, [this] { return inbox_->running == 0; });
}

WorkPool::WorkPool(int threads, QObject* parent)
    : QObject(parent), threads_(threads > 0 ? threads : std::max(1, QThread::idealThreadCount())) {}

WorkPool::~WorkPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    wake_.notify_all();
    // A piece under way posts its result to this object: it is still whole until the join,
    // and the posted call goes with it.
    for (std::thread& t : workers_) t.join();
}

void WorkPool::push(std::function<void()> piece) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(piece));
    }
    if (workers_.empty()) {
        workers_.reserve(static_cast<std::size_t>(threads_));
        for (int i = 0; i < threads_; ++i) workers_.emplace_back([this] { serve(); });
    }
    wake_.notify_one();
}

void WorkPool::serve() {
    // The pool's work is for later: deriving texts on every core must not keep the GUI
    // thread from its next frame.
    lower_this_thread_priority();
    for (;;) {
        std::function<void()> piece;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            piece = std::move(queue_.front());
            queue_.pop_front();
        }
        piece();
    }
}

}  // namespace qb

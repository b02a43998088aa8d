#include "background.h"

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

}  // namespace qb

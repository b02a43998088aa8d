#include "background.h"

namespace qb {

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

/*
 * Drives one Readiness object through its three kinds of event in turn: a wake-up from another
 * thread, a pending connection on a listening socket, and a socket becoming readable or writable.
 * After each one, wait must report exactly one event of the matching kind, and nothing once that
 * source is withdrawn.
 */
#include "readiness.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <thread>
#include <variant>

#include "support/net.h"
#include "support/raw_clients.h"
#include "unique_fd.h"

using namespace std::chrono_literals;
using qb::UniqueFd;
using qb::server::Readiness;

namespace {

// Fails the current test when wait yields no value, then returns an empty list so the caller's
// size checks still run.
std::vector<Readiness::Event> wait(Readiness& r, std::chrono::milliseconds timeout = 2s) {
    auto events = r.wait(timeout);
    EXPECT_TRUE(events);
    return events ? *events : std::vector<Readiness::Event>{};
}

TEST(Readiness, TellsWakeUpsConnectionsAndReadySocketsApart) {
    Readiness r;
    EXPECT_TRUE(wait(r, 10ms).empty()) << "nothing happened";

    std::thread([&] { r.wake(); }).join();
    auto events = wait(r);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<Readiness::Woken>(events[0]));

    qb::test::LoopbackListener listener;
    ASSERT_TRUE(r.listen(listener.fd()));
    EXPECT_EQ(r.listening(), listener.fd());
    UniqueFd client(qb::test::tcp_connect(listener.port()));
    events = wait(r);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<Readiness::Acceptable>(events[0]));
    // Passing -1 stops listening, so the client's still-pending connection must no longer produce
    // an Acceptable event.
    ASSERT_TRUE(r.listen(-1));
    EXPECT_TRUE(wait(r, 10ms).empty()) << "no longer listening";

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    UniqueFd mine(pair[0]), theirs(pair[1]);
    ASSERT_TRUE(r.watch(mine.get(), Readiness::Want::Read, false));
    EXPECT_TRUE(wait(r, 10ms).empty()) << "nothing to read yet";
    ASSERT_EQ(::write(theirs.get(), "x", 1), 1);
    events = wait(r);
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<Readiness::Ready>(events[0]));
    EXPECT_EQ(std::get<Readiness::Ready>(events[0]).fd, mine.get());

    // Watched for writing instead, and then not at all.
    ASSERT_TRUE(r.watch(mine.get(), Readiness::Want::Write, true));
    // A connected stream socket with room in its send buffer is writable at once, so nothing else
    // is needed for Ready here.
    events = wait(r);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<Readiness::Ready>(events[0]));
    r.unwatch(mine.get());
    EXPECT_TRUE(wait(r, 10ms).empty());
}

}  // namespace

/*
 * Checks a hand-over channel between threads, where a send completes only when a receiver takes
 * the item and closing ends both sides. The tests start real threads and use yielding, latches and
 * joins instead of timed waits. Results are judged after the joins or through atomics, so the
 * checks themselves add no data race.
 */
#include "channel.h"

#include <algorithm>
#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace sightcheck {
namespace {

// Gives a sender that wrongly returns early every chance to show it, without timing anything.
void letOthersRun() {
  for (int i = 0; i < 2000; ++i)
    std::this_thread::yield();
}

TEST(Channel, SendReturnsOnlyOnceTheItemIsTaken) {
  constexpr int items = 50;
  Channel<int> channel;
  std::atomic<int> returned{0};
  std::thread sender([&] {
    for (int i = 0; i < items; ++i) {
      EXPECT_TRUE(channel.send(i));
      returned.fetch_add(1);
    }
    channel.close();
  });
  for (int i = 0; i < items; ++i) {
    letOthersRun();
    // No slack: the sender can be done with no more items than were received.
    ASSERT_LE(returned.load(), i);
    // Before this call exactly i items were received, so at i = 0 not one send may have returned.
    std::optional<int> item = channel.receive();
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(*item, i);
  }
  EXPECT_FALSE(channel.receive().has_value());
  sender.join();
  EXPECT_EQ(returned.load(), items);
}

TEST(Channel, CloseEndsEveryReceiverAndRefusesSends) {
  constexpr int receivers = 8;
  Channel<int> channel;
  std::latch started(receivers);
  std::atomic<int> ended{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < receivers; ++i) {
    threads.emplace_back([&] {
      started.count_down();
      if (!channel.receive().has_value())
        ended.fetch_add(1);
    });
  }
  // The latch shows only that each thread is about to receive; the yields after it make it likely
  // that they are already waiting when close comes.
  started.wait();
  letOthersRun();
  channel.close();
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(ended.load(), receivers);
  EXPECT_FALSE(channel.receive().has_value());
  EXPECT_FALSE(channel.send(1));
}

TEST(Channel, ItemPendingAtCloseIsNotReceived) {
  Channel<int> channel;
  std::latch sending(1);
  // Starts as true, so the final check passes only if send really returned false. The join orders
  // the write before the read, so a plain bool is enough.
  bool delivered = true;
  std::thread sender([&] {
    sending.count_down();
    delivered = channel.send(7);
  });
  sending.wait();
  letOthersRun();
  channel.close();
  EXPECT_FALSE(channel.receive().has_value());
  sender.join();
  EXPECT_FALSE(delivered);
}

TEST(Channel, ManySendersAndReceiversDeliverEachItemOnce) {
  constexpr int senders = 8;
  constexpr int receivers = 8;
  constexpr int perSender = 200;
  Channel<int> channel;
  std::vector<std::vector<int>> received(receivers);
  std::vector<std::thread> receiving;
  for (int r = 0; r < receivers; ++r) {
    // Each thread fills its own vector, so no lock is needed; received has its full size
    // beforehand, which keeps these references valid.
    receiving.emplace_back([&channel, &mine = received[r]] {
      while (std::optional<int> item = channel.receive())
        mine.push_back(*item);
    });
  }
  std::atomic<int> refused{0};
  std::vector<std::thread> sending;
  for (int s = 0; s < senders; ++s) {
    sending.emplace_back([&, s] {
      for (int i = 0; i < perSender; ++i) {
        if (!channel.send(s * perSender + i))
          refused.fetch_add(1);
      }
    });
  }
  // Senders are joined before close, since close refuses an item still pending.
  for (std::thread& thread : sending)
    thread.join();
  channel.close();
  for (std::thread& thread : receiving)
    thread.join();

  EXPECT_EQ(refused.load(), 0);
  std::vector<int> all;
  for (const std::vector<int>& mine : received)
    all.insert(all.end(), mine.begin(), mine.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(senders * perSender));
  // Sender 3's item 5 is 605; together the values run from 0 to 1599, so a sorted match rules out
  // loss and duplicates.
  for (int i = 0; i < senders * perSender; ++i) {
    ASSERT_EQ(all[static_cast<size_t>(i)], i);
  }
}

}  // namespace
}  // namespace sightcheck

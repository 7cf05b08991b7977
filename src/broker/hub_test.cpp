#include "broker/hub.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/fatal.h"
#include "base/mutex.h"
#include "platform/local_socket.h"
#include "broker/session_test_util.h"
#include "ipc/msg_b64.h"
#include "tests/support/frame_sink.h"

namespace qor::broker {
namespace {

using attach::AttachIntent;
using qor::testing::FrameSink;
using testing::ManualClock;
using testing::output_seqs;
using testing::seq_range;
using testing::SessionRoot;
using testing::shape;
using transport::ConnWriterRef;
using Outcome = msg::SubscribeOutcome;

struct Client {
  ConnWriterRef writer;
  std::shared_ptr<FrameSink> sink;
  static Client make() {
    auto [w, s] = FrameSink::make();
    return {w, s};
  }
};

std::vector<uint8_t> chunk(std::string_view text) { return {text.begin(), text.end()}; }

// The session's record once the hub's noted changes are written, as the broker's paths write
// them after releasing the hub's mutex.
std::optional<info::InfoJson> written(SessionRoot& root, SessionHub& hub,
                                      std::string_view endpoint = "ep") {
  hub.info_recorder()->flush(info::INFO_LOCK_WAIT);
  return root.info(endpoint);
}

void push_n(SessionHub& hub, size_t n) {
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(hub.push_output(chunk("x")), std::nullopt);
}

std::string outcome_text(const AttachResult& r) {
  if (!r) return "refused: " + r.error();
  const Outcome& o = *r;
  if (std::holds_alternative<Outcome::Controller>(o)) return "controller";
  if (std::holds_alternative<Outcome::Viewer>(o)) return "viewer";
  if (std::holds_alternative<Outcome::TookControl>(o)) return "took_control";
  return "busy_controlled " + std::get<Outcome::BusyControlled>(o).by;
}

TEST(SessionHub, ViewerFromZeroAfter4100ChunksGetsSizeThenTheRetainedThenLive) {
  SessionHub hub(7, HISTORY_CAPACITY, "", 24, 80);
  push_n(hub, 4100);
  Client viewer = Client::make();
  EXPECT_EQ(outcome_text(hub.attach(viewer.writer, 0, AttachIntent::Viewer, std::nullopt)),
            "viewer");
  ASSERT_EQ(hub.push_output(chunk("live")), std::nullopt);
  ASSERT_TRUE(viewer.sink->wait_for_frames(1 + 4096 + 1));
  auto frames = viewer.sink->frames();
  EXPECT_EQ(frames[0].kind, "size");
  EXPECT_EQ(frames[0].payload, (Json{{"session_id", 7}, {"rows", 24}, {"cols", 80}}));
  EXPECT_EQ(output_seqs(frames), seq_range(4, 4100));
  EXPECT_EQ(frames.back().payload.at("data_b64"), "bGl2ZQ==");
}

TEST(SessionHub, FromSeqBeyondTheNewestReplaysNothing) {
  SessionHub hub(1, HISTORY_CAPACITY, "", 24, 80);
  push_n(hub, 3);
  Client viewer = Client::make(), controller = Client::make();
  ASSERT_TRUE(hub.attach(viewer.writer, 3, AttachIntent::Viewer, std::nullopt));
  ASSERT_TRUE(hub.attach(controller.writer, 2, AttachIntent::Control, std::nullopt));
  ASSERT_EQ(hub.push_output(chunk("y")), std::nullopt);
  ASSERT_TRUE(viewer.sink->wait_for_frames(2));
  ASSERT_TRUE(controller.sink->wait_for_frames(2));
  EXPECT_EQ(shape(viewer.sink->frames()), (std::vector<std::string>{"size", "output:3"}));
  EXPECT_EQ(shape(controller.sink->frames()),
            (std::vector<std::string>{"output:2", "output:3"}));
}

// The attach rules, each case from its own starting state.
TEST(SessionHub, AttachRulesInTheirOrder) {
  struct Case {
    const char* name;
    std::optional<std::optional<std::string>> controller;  // none: no controller; else its by
    size_t viewers;
    AttachIntent intent;
    std::optional<std::string> by;
    std::string outcome;
    bool becomes_controller;
    size_t viewers_after;
  };
  using S = std::optional<std::string>;
  const Case cases[] = {
      {"viewer below the cap", S{"A"}, 31, AttachIntent::Viewer, S{"B"}, "viewer", false, 32},
      {"viewer at the cap", S{"A"}, 32, AttachIntent::Viewer, std::nullopt,
       "busy_controlled viewer cap reached", false, 32},
      {"control, no controller", std::nullopt, 0, AttachIntent::Control, S{"B"}, "controller",
       true, 0},
      {"take, no controller", std::nullopt, 0, AttachIntent::Take, std::nullopt, "controller",
       true, 0},
      {"control, both without by", S{}, 0, AttachIntent::Control, std::nullopt, "controller",
       true, 0},
      {"take, same by", S{"A"}, 0, AttachIntent::Take, S{"A"}, "controller", true, 0},
      {"control without by, controller has one, cap ignored", S{"A"}, 32, AttachIntent::Control,
       std::nullopt, "viewer", false, 33},
      {"take without by, controller has one", S{"A"}, 0, AttachIntent::Take, std::nullopt,
       "viewer", false, 1},
      {"control, controller without by", S{}, 0, AttachIntent::Control, S{"B"}, "controller",
       true, 0},
      {"take, other by", S{"A"}, 0, AttachIntent::Take, S{"B"}, "took_control", true, 0},
      {"control, other by", S{"A"}, 0, AttachIntent::Control, S{"B"}, "busy_controlled A", false,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHub hub(1, HISTORY_CAPACITY, "", 24, 80);
    Client old = Client::make();
    if (c.controller) {
      ASSERT_TRUE(hub.set_controller(old.writer, *c.controller, 0));
    }
    std::vector<Client> watchers;
    for (size_t i = 0; i < c.viewers; ++i) {
      watchers.push_back(Client::make());
      ASSERT_TRUE(hub.add_viewer(watchers.back().writer, 0));
    }
    Client fresh = Client::make();
    EXPECT_EQ(outcome_text(hub.attach(fresh.writer, 0, c.intent, c.by)), c.outcome);
    EXPECT_EQ(hub.is_controller(fresh.writer), c.becomes_controller);
    if (!c.becomes_controller && c.controller) {
      EXPECT_TRUE(hub.is_controller(old.writer));
    }
    EXPECT_EQ(hub.viewer_count(), c.viewers_after);
  }
}

// A burst larger than one write's worth reaches both kinds of client whole and in order, each
// chunk's bytes intact, and the controller's resume_seq follows it to the end.
TEST(SessionHub, ABurstOfLargeChunksArrivesWholeAndInOrder) {
  SessionHub hub(4, HISTORY_CAPACITY, "", 24, 80);
  Client controller = Client::make(), viewer = Client::make();
  ASSERT_TRUE(hub.set_controller(controller.writer, std::nullopt, 0));
  ASSERT_TRUE(hub.attach(viewer.writer, 0, AttachIntent::Viewer, std::nullopt));
  // Over five writes' worth of 4 KiB chunks, yet never enough to fill the viewer's queue.
  constexpr size_t kChunks = VIEWER_QUEUE_DEPTH - 6;
  std::vector<std::string> sent;
  for (size_t i = 0; i < kChunks; ++i) {
    sent.push_back(std::string(4096 - i % 3, static_cast<char>('a' + i % 26)));
    ASSERT_EQ(hub.push_output(chunk(sent.back())), std::nullopt);
  }
  ASSERT_TRUE(controller.sink->wait_for_frames(kChunks));
  ASSERT_TRUE(viewer.sink->wait_for_frames(1 + kChunks));
  auto frames = controller.sink->frames();
  EXPECT_EQ(output_seqs(frames), seq_range(0, kChunks - 1));
  EXPECT_EQ(output_seqs(viewer.sink->frames()), seq_range(0, kChunks - 1));
  for (size_t i = 0; i < kChunks; ++i) {
    auto data = msg::b64_decode(frames[i].payload.at("data_b64").get<std::string>());
    ASSERT_TRUE(data);
    EXPECT_EQ(std::string(data->begin(), data->end()), sent[i]) << i;
  }
  ASSERT_TRUE(testing::eventually([&] { return hub.resume_seq() == kChunks; }));
}

TEST(SessionHub, TakeControlDisplacesTheOldControllerAfterItsQueuedOutput) {
  SessionHub hub(3, HISTORY_CAPACITY, "", 24, 80);
  Client a = Client::make(), b = Client::make();
  ASSERT_TRUE(hub.set_controller(a.writer, "A", 0));
  a.sink->pause();
  ASSERT_EQ(hub.push_output(chunk("1")), std::nullopt);
  ASSERT_TRUE(a.sink->wait_until_blocked());
  ASSERT_EQ(hub.push_output(chunk("2")), std::nullopt);
  EXPECT_EQ(outcome_text(hub.attach(b.writer, 0, AttachIntent::Take, "B")), "took_control");
  EXPECT_EQ(hub.controller_by(), "B");
  ASSERT_EQ(hub.push_output(chunk("3")), std::nullopt);
  a.sink->resume();
  ASSERT_TRUE(a.sink->wait_for_frames(3));
  auto frames = a.sink->frames();
  EXPECT_EQ(shape(frames), (std::vector<std::string>{"output:0", "output:1", "displaced"}));
  EXPECT_EQ(frames[2].payload, (Json{{"session_id", 3}, {"by", "B"}}));
  // The new controller replays from 0 and goes on live.
  ASSERT_TRUE(b.sink->wait_for_frames(3));
  EXPECT_EQ(output_seqs(b.sink->frames()), seq_range(0, 2));
}

TEST(SessionHub, ViewerThatStopsReadingIsEvictedAfterItsQueuedFrames) {
  SessionRoot root;
  root.make_info("ep");
  SessionHub hub(5, HISTORY_CAPACITY, "ep", 24, 80, std::chrono::steady_clock::now, root.env());
  Client slow = Client::make(), steady = Client::make();
  slow.sink->pause();
  ASSERT_TRUE(hub.attach(slow.writer, 0, AttachIntent::Viewer, std::nullopt));
  ASSERT_TRUE(hub.attach(steady.writer, 0, AttachIntent::Viewer, std::nullopt));
  EXPECT_EQ(written(root, hub)->viewer_count, 2u);
  ASSERT_TRUE(slow.sink->wait_until_blocked());  // stuck on its "size" frame
  // In steps the steady viewer keeps up with, so that only the slow one's queue fills.
  for (size_t sent = 0; sent < VIEWER_QUEUE_DEPTH; sent += 64) {
    push_n(hub, 64);
    ASSERT_TRUE(steady.sink->wait_for_frames(1 + sent + 64));
  }
  EXPECT_EQ(hub.viewer_count(), 2u);
  push_n(hub, 1);  // refused by the slow viewer's full queue
  EXPECT_EQ(hub.viewer_count(), 1u);
  EXPECT_EQ(written(root, hub)->viewer_count, 1u);
  push_n(hub, 1);
  slow.sink->resume();
  ASSERT_TRUE(slow.sink->wait_for_frames(1 + VIEWER_QUEUE_DEPTH + 1));
  auto frames = slow.sink->frames();
  EXPECT_EQ(output_seqs(frames), seq_range(0, VIEWER_QUEUE_DEPTH - 1));
  EXPECT_EQ(frames.back().kind, "viewer_evicted");
  EXPECT_EQ(frames.back().payload, (Json{{"session_id", 5}}));
  // The other viewer got everything.
  ASSERT_TRUE(steady.sink->wait_for_frames(1 + VIEWER_QUEUE_DEPTH + 2));
  EXPECT_EQ(output_seqs(steady.sink->frames()), seq_range(0, VIEWER_QUEUE_DEPTH + 1));
  // Nothing is to come: a fixed pause gives a late frame the time to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(slow.sink->frames().size(), frames.size());  // nothing after the eviction
}

// What viewers that do not read hold of their replays is bounded: a newcomer that would pass
// the budget evicts the viewer that has made no progress longest (told "viewer_evicted" after the
// frame it was being written, its replay let go of at once), never one that reads or has only
// just begun; the budget is enforced again as time passes, and a viewer that read its replay out
// holds nothing.
TEST(SessionHub, ReplaysHeldByViewersThatDoNotReadStayWithinTheBudget) {
  ManualClock clock;
  constexpr size_t kChunks = 64;
  const std::string text(1024, 'r');
  SessionHub sizing(1, kChunks, "", 24, 80);
  for (size_t i = 0; i < kChunks; ++i) ASSERT_FALSE(sizing.push_output(chunk(text)));
  size_t snapshot = 0;
  for (const OutputChunk& c : sizing.history().since(0)) snapshot += c.bytes.size();
  // The history keeps what the program wrote, not the frames, which are a third larger.
  ASSERT_EQ(snapshot, kChunks * text.size());

  auto ledger = std::make_shared<ReplayLedger>(snapshot * 3 / 2, REPLAY_IDLE_LIMIT, clock.fn());
  SessionHub hub(1, kChunks, "", 24, 80, clock.fn(), perch::process_env(), ledger);
  for (size_t i = 0; i < kChunks; ++i) ASSERT_FALSE(hub.push_output(chunk(text)));
  Client never = Client::make(), reader = Client::make(), late = Client::make();
  for (Client* c : {&never, &reader, &late}) c->sink->pause();

  auto at = [&](int64_t ms) { clock.set_ms(1'000'000 + ms); };
  ASSERT_TRUE(hub.attach(never.writer, 0, AttachIntent::Viewer, std::nullopt));
  ASSERT_TRUE(never.sink->wait_until_blocked());  // on its "size" frame
  EXPECT_EQ(ledger->held_bytes(), snapshot);
  at(2000);
  ASSERT_TRUE(hub.attach(reader.writer, 0, AttachIntent::Viewer, std::nullopt));
  EXPECT_EQ(ledger->held_bytes(), snapshot);  // the idle one's replay is gone
  at(2500);
  // Over the budget, but the one viewer that holds a replay has not been idle for long.
  ASSERT_TRUE(hub.attach(late.writer, 0, AttachIntent::Viewer, std::nullopt));
  EXPECT_EQ(ledger->held_bytes(), 2 * snapshot);
  at(2600);
  ledger->enforce();
  EXPECT_EQ(ledger->held_bytes(), 2 * snapshot);
  reader.sink->resume();  // it reads its whole replay out
  ASSERT_TRUE(reader.sink->wait_for_frames(1 + kChunks));
  ASSERT_TRUE(testing::eventually([&] { return ledger->held_bytes() == snapshot; }));
  at(4000);
  ledger->enforce();  // within the budget: the late one keeps its replay, idle or not
  EXPECT_EQ(ledger->held_bytes(), snapshot);

  ASSERT_FALSE(hub.push_output(chunk("live")));  // the evicted entry goes
  EXPECT_EQ(hub.viewer_count(), 2u);
  never.sink->resume();
  late.sink->resume();
  ASSERT_TRUE(never.sink->wait_for_frames(2));
  EXPECT_EQ(shape(never.sink->frames()), (std::vector<std::string>{"size", "viewer_evicted"}));
  ASSERT_TRUE(late.sink->wait_for_frames(2 + kChunks));
  EXPECT_EQ(output_seqs(late.sink->frames()), seq_range(0, kChunks));
  ASSERT_TRUE(reader.sink->wait_for_frames(2 + kChunks));
  EXPECT_EQ(output_seqs(reader.sink->frames()), seq_range(0, kChunks));
  // Nothing is to come: a fixed pause gives a late frame the time to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(never.sink->frames().size(), 2u);
}

// A viewer on a real socket, read by a thread of the test at a steady rate: every `period` it
// takes what the rate owes it since the start, whatever the writer does.
class PacedViewer {
 public:
  explicit PacedViewer(size_t bytes_per_second) : rate_(bytes_per_second) {
    auto pair = platform::LocalStream::pair();
    if (!pair) qor::fatal("socketpair: " + pair.error().message);
    auto [ours, theirs] = std::move(*pair);
    auto [rd, wr] = std::move(ours).split();
    writer = transport::ConnWriter::make(std::make_unique<platform::LocalWriteHalf>(std::move(wr)));
    peer_ = std::make_shared<platform::LocalStream>(std::move(theirs));
  }
  ~PacedViewer() { stop(); }

  // Starts reading (a rate of 0 never reads).
  void start() {
    if (rate_ == 0) return;
    reader_ = spawn_joinable("test-paced", [this] {
      using namespace std::chrono;
      // Short enough for a steady drain, long enough that a slow rate reads whole bytes.
      const auto period =
          std::max<steady_clock::duration>(milliseconds(20), nanoseconds(seconds(1)) / rate_);
      const auto start = steady_clock::now();
      std::vector<uint8_t> buf(64 * 1024);
      for (auto deadline = start + period; !stopping_; deadline += period) {
        std::this_thread::sleep_until(deadline);
        const auto owed = static_cast<size_t>(
            duration_cast<microseconds>(deadline - start).count() * rate_ / 1'000'000);
        while (read_ < owed && !stopping_) {
          auto n = peer_->read(std::span(buf).first(std::min(buf.size(), owed - read_)));
          if (!n || *n == 0) return;
          read_ += *n;
        }
      }
    });
  }
  size_t read() const { return read_; }
  void stop() {
    stopping_ = true;
    peer_->shutdown();  // the writer's blocked send fails, and so does a read in progress
    if (reader_.joinable()) reader_.join();
  }

  transport::ConnWriterRef writer;

 private:
  const size_t rate_;
  std::shared_ptr<platform::LocalStream> peer_;
  std::atomic<size_t> read_{0};
  std::atomic<bool> stopping_{false};
  std::thread reader_;
};

// The replay budget judges a viewer by what its socket takes, not by frames finished: viewers
// that read steadily at a slow link's rate keep their replay while a viewer that never reads
// replays on another session and passes the budget, and the never-reading one goes instead;
// one that reads a byte a second is taken for what it is. The readers are well into their
// replay, past what the socket took at once, when the budget is passed.
TEST(SessionHub, TheReplayBudgetKeepsSteadyReadersAndEvictsOneThatBarelyReads) {
  struct Case {
    size_t rate;  // bytes a second
    bool kept;
  };
  const Case cases[] = {{16 * 1024, true}, {100 * 1024, true}, {1, false}};
  constexpr size_t kChunks = 512;
  const std::string text(8192, 'h');
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " B/s");
    // Each history holds 4 MiB: one replay fits the budget, a second one does not, however far
    // the steady reader gets within the test.
    const size_t history = kChunks * text.size();
    auto ledger = std::make_shared<ReplayLedger>(history + history / 4, REPLAY_IDLE_LIMIT);
    SessionHub paced_hub(1, kChunks, "", 24, 80, std::chrono::steady_clock::now,
                         perch::process_env(), ledger);
    SessionHub never_hub(2, kChunks, "", 24, 80, std::chrono::steady_clock::now,
                         perch::process_env(), ledger);
    for (size_t i = 0; i < kChunks; ++i) {
      ASSERT_FALSE(paced_hub.push_output(chunk(text)));
      ASSERT_FALSE(never_hub.push_output(chunk(text)));
    }
    PacedViewer paced(c.rate), never(0);
    ASSERT_TRUE(paced_hub.attach(paced.writer, 0, AttachIntent::Viewer, std::nullopt));
    paced.start();
    // Two seconds of its pace: what the socket took at once is long read, for every rate.
    ASSERT_TRUE(testing::eventually([&] { return paced.read() >= std::max<size_t>(2 * c.rate, 2); },
                                    std::chrono::seconds(30)));
    ASSERT_TRUE(never_hub.attach(never.writer, 0, AttachIntent::Viewer, std::nullopt));
    // A steady reader and a newcomer are both let in, past the budget.
    if (c.kept) {
      ASSERT_GT(ledger->held_bytes(), ledger->budget());
    }
    // Output on any session enforces the budget; until one of the two has gone.
    ASSERT_TRUE(testing::eventually(
        [&] {
          ledger->enforce();
          return ledger->held_bytes() <= ledger->budget();
        },
        std::chrono::seconds(30)));
    // A chunk of output lets each hub let go of an evicted viewer.
    ASSERT_FALSE(paced_hub.push_output(chunk("live")));
    ASSERT_FALSE(never_hub.push_output(chunk("live")));
    EXPECT_EQ(paced_hub.viewer_count(), c.kept ? 1u : 0u);
    EXPECT_EQ(never_hub.viewer_count(), c.kept ? 0u : 1u);
    paced.stop();
    never.stop();
    // The writer threads end with their failed writes: none may outlive the test.
    paced_hub.detach(paced.writer);
    never_hub.detach(never.writer);
    EXPECT_TRUE(testing::eventually(
        [&] { return paced.writer.use_count() == 1 && never.writer.use_count() == 1; }));
  }
}

TEST(SessionHub, StalledControllerKeepsItsSlotForFiveSecondsThenIsDropped) {
  SessionRoot root;
  root.make_info("ep");
  ManualClock clock;
  SessionHub hub(1, HISTORY_CAPACITY, "ep", 24, 80, clock.fn(), root.env());
  Client c = Client::make();
  ASSERT_TRUE(hub.set_controller(c.writer, "C", 0));
  EXPECT_EQ(written(root, hub)->driven_by, "C");
  c.sink->pause();
  push_n(hub, 1);
  ASSERT_TRUE(c.sink->wait_until_blocked());  // the thread holds chunk 0
  push_n(hub, CONTROLLER_QUEUE_DEPTH);         // the queue is full now
  const uint64_t gen = hub.controller_generation();
  struct Step {
    int64_t after_ms;
    bool dropped;
  };
  // Refused chunks do not move the time of the last accepted one.
  const Step steps[] = {{-10'000, false}, {4'999, false}, {5'000, true}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.after_ms);
    clock.set_ms(1'000'000 + s.after_ms);
    auto stale = hub.push_output(chunk("z"));
    EXPECT_EQ(stale.has_value(), s.dropped);
    if (stale) {
      EXPECT_EQ(*stale, gen);
    }
  }
  hub.drop_controller_if(gen);
  EXPECT_FALSE(hub.is_controller(c.writer));
  EXPECT_EQ(written(root, hub)->driven_by, std::nullopt);
}

TEST(SessionHub, ControllerComingBackFromResumeSeqGetsExactlyWhatItMissed) {
  SessionHub hub(1, HISTORY_CAPACITY, "", 24, 80);
  Client c = Client::make();
  ASSERT_TRUE(hub.set_controller(c.writer, std::nullopt, 0));
  c.sink->pause();
  push_n(hub, 1);
  ASSERT_TRUE(c.sink->wait_until_blocked());
  push_n(hub, CONTROLLER_QUEUE_DEPTH);  // seqs 1..4096 queued
  push_n(hub, 3);                        // 4097..4099 missed, within the grace period
  c.sink->resume();
  ASSERT_TRUE(c.sink->wait_for_frames(CONTROLLER_QUEUE_DEPTH + 1));
  ASSERT_TRUE(testing::eventually([&] { return hub.resume_seq() == 4097; }));
  push_n(hub, 1);  // 4100 arrives live, but the gap keeps resume_seq where it is
  ASSERT_TRUE(c.sink->wait_for_frames(CONTROLLER_QUEUE_DEPTH + 2));
  EXPECT_EQ(hub.resume_seq(), 4097u);

  Client again = Client::make();
  EXPECT_EQ(outcome_text(hub.attach(again.writer, hub.resume_seq(), AttachIntent::Control,
                                    std::nullopt)),
            "controller");
  ASSERT_TRUE(again.sink->wait_for_frames(4));
  EXPECT_EQ(output_seqs(again.sink->frames()), seq_range(4097, 4100));
  ASSERT_TRUE(testing::eventually([&] { return hub.resume_seq() == 4101; }));
}

TEST(SessionHub, ControllerWhoseClientIsGoneIsDroppedAtTheNextChunk) {
  SessionHub hub(1, HISTORY_CAPACITY, "", 24, 80);
  Client c = Client::make();
  ASSERT_TRUE(hub.set_controller(c.writer, std::nullopt, 0));
  c.sink->fail();
  push_n(hub, 1);  // the thread's write fails and it ends
  std::optional<uint64_t> stale;
  ASSERT_TRUE(testing::eventually([&] {
    stale = hub.push_output(chunk("q"));
    return stale.has_value();
  }));
  EXPECT_EQ(*stale, hub.controller_generation());
  hub.drop_controller_if(*stale);
  EXPECT_FALSE(hub.is_controller(c.writer));
}

TEST(SessionHub, DropOfAnOlderGenerationKeepsTheNewController) {
  SessionHub hub(1, HISTORY_CAPACITY, "", 24, 80);
  Client a = Client::make(), b = Client::make();
  ASSERT_TRUE(hub.set_controller(a.writer, std::nullopt, 0));
  uint64_t old_gen = hub.controller_generation();
  ASSERT_TRUE(hub.set_controller(b.writer, std::nullopt, 0));
  hub.drop_controller_if(old_gen);
  EXPECT_TRUE(hub.is_controller(b.writer));
}

TEST(SessionHub, SizeGoesToViewersOnlyAndDetachIsSilent) {
  SessionRoot root;
  root.make_info("ep");
  SessionHub hub(2, HISTORY_CAPACITY, "ep", 24, 80, std::chrono::steady_clock::now, root.env());
  Client c = Client::make(), v = Client::make();
  ASSERT_TRUE(hub.set_controller(c.writer, "C", 0));
  // One connection may hold two viewer entries, and be controller and viewer at once.
  ASSERT_TRUE(hub.attach(v.writer, 0, AttachIntent::Viewer, std::nullopt));
  ASSERT_TRUE(hub.attach(v.writer, 0, AttachIntent::Viewer, std::nullopt));
  ASSERT_TRUE(hub.attach(c.writer, 0, AttachIntent::Viewer, std::nullopt));
  EXPECT_EQ(hub.all_writers(),
            (std::vector<ConnWriterRef>{c.writer, v.writer, v.writer, c.writer}));
  hub.set_size(50, 132);
  ASSERT_TRUE(v.sink->wait_for_frames(4));
  EXPECT_EQ(v.sink->texts()[3], R"(size {"session_id":2,"rows":50,"cols":132})");
  ASSERT_TRUE(c.sink->wait_for_frames(2));  // its viewer entry's two size frames only

  hub.detach(v.writer);
  EXPECT_EQ(hub.viewer_count(), 1u);
  EXPECT_EQ(written(root, hub)->viewer_count, 1u);
  hub.detach(c.writer);
  EXPECT_EQ(hub.all_writers(), std::vector<ConnWriterRef>{});
  EXPECT_EQ(written(root, hub)->driven_by, std::nullopt);
  EXPECT_EQ(written(root, hub)->viewer_count, std::nullopt);
  // Nothing is to come: a fixed pause gives a late frame the time to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(v.sink->frames().size(), 4u);  // no "viewer_evicted" after a detach
  EXPECT_EQ(c.sink->frames().size(), 2u);
}

// Under the hub's mutex a change of the record is only noted: the file is read and written by
// the flush that the caller runs once it has released the mutex.
TEST(SessionHub, ChangesOfTheRecordAreNotedUnderTheLockAndWrittenAfterIt) {
  SessionRoot root;
  root.make_info("ep");
  Mutex<SessionHub> hub(4, HISTORY_CAPACITY, "ep", 24, 80, std::chrono::steady_clock::now,
                        root.env());
  Client c = Client::make(), v = Client::make();
  {
    auto locked = hub.lock();
    ASSERT_TRUE(locked->set_controller(c.writer, "C", 0));
    ASSERT_TRUE(locked->attach(v.writer, 0, AttachIntent::Viewer, std::nullopt));
    EXPECT_EQ(root.info("ep")->driven_by, std::nullopt);
    EXPECT_EQ(root.info("ep")->viewer_count, std::nullopt);
  }
  auto& info = *hub.lock()->info_recorder();
  EXPECT_TRUE(info.pending());
  info.flush(info::INFO_LOCK_WAIT);
  EXPECT_FALSE(info.pending());
  EXPECT_EQ(root.info("ep")->driven_by, "C");
  EXPECT_EQ(root.info("ep")->viewer_count, 1u);
}

TEST(SessionHub, AnEndpointThatIsNotOnePlainNameTouchesNoFile) {
  SessionRoot root;
  root.make_info("victim");
  const std::string endpoint = "../owlery/victim";
  SessionHub hub(1, HISTORY_CAPACITY, endpoint, 24, 80, std::chrono::steady_clock::now,
                 root.env());
  Client c = Client::make();
  ASSERT_TRUE(hub.set_controller(c.writer, "intruder", 0));
  ASSERT_TRUE(hub.attach(Client::make().writer, 0, AttachIntent::Viewer, std::nullopt));
  hub.info_recorder()->flush(info::INFO_LOCK_WAIT);
  auto rec = root.info("victim");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->driven_by, std::nullopt);
  EXPECT_EQ(rec->viewer_count, std::nullopt);
}

}  // namespace
}  // namespace qor::broker

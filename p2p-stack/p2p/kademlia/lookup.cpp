/*
 * Searches for the peers nearest a key by asking known peers for nearer ones. Run holds the
 * candidates sorted by distance and picks whom to ask; Lookup starts one task per query and takes
 * the answers from a channel. Only the calling thread touches Run, so it needs no lock: tasks work
 * on copies and hand back an Answer. Each answer settles its sender's state and adds new
 * candidates, until none worth asking is left or the target appears.
 */
#include "p2p-stack/p2p/kademlia/lookup.h"

#include <algorithm>
#include <memory>

#include "base/chan.h"
#include "base/task.h"

namespace p2p::kademlia {
namespace {

// A candidate starts as kNew, becomes kInFlight when chosen, and ends as kAnswered or kFailed; it
// is not asked twice while it is remembered.
enum class State { kNew, kInFlight, kAnswered, kFailed };

struct Candidate {
  Key key;
  peer::AddrInfo info;
  State state = State::kNew;
};

struct Answer {
  peer::ID from;
  base::Result<std::vector<peer::AddrInfo>> peers;
};

class Run {
 public:
  Run(const std::string& key, const LookupOptions& options)
      : target_key_(KeyFor(base::AsSpan(key))), options_(options) {}

  // Keeps one entry per ID, sorted by distance. A repeated peer keeps its state and only gains
  // addresses if it had none. Inserting and erasing move entries, so pointers from Next or Find do
  // not survive this call.
  void Add(const peer::AddrInfo& info) {
    auto it = std::find_if(cands_.begin(), cands_.end(),
                           [&](const Candidate& c) { return c.info.ID == info.ID; });
    if (it != cands_.end()) {
      if (it->info.Addrs.empty()) it->info.Addrs = info.Addrs;
      return;
    }
    Candidate c{KeyFor(info.ID), info};
    auto pos = std::upper_bound(cands_.begin(), cands_.end(), c, [&](const auto& a, const auto& b) {
      return Closer(a.key, b.key, target_key_);
    });
    cands_.insert(pos, std::move(c));
    // Forget the farthest candidates that no query is waiting on.
    for (auto i = cands_.size(); cands_.size() > options_.max_candidates && i-- > 0;) {
      if (cands_[i].state != State::kInFlight) cands_.erase(cands_.begin() + static_cast<long>(i));
    }
  }

  // The next candidate to query: the nearest new one among the result_size nearest that have
  // not failed. Nullptr when the nearest are all answered or in flight.
  Candidate* Next() {
    size_t live = 0;
    for (Candidate& c : cands_) {
      if (c.state == State::kFailed) continue;
      // Failed peers do not use up a place. With result_size 2 and states failed, answered, in
      // flight, new, the two middle ones fill the count and the new one is not asked.
      if (live++ == options_.result_size) break;
      if (c.state == State::kNew) return &c;
    }
    return nullptr;
  }

  Candidate* Find(const peer::ID& id) {
    for (Candidate& c : cands_) {
      if (c.info.ID == id) return &c;
    }
    return nullptr;
  }

  std::vector<peer::AddrInfo> Closest() const {
    std::vector<peer::AddrInfo> out;
    for (const Candidate& c : cands_) {
      if (c.state != State::kAnswered) continue;
      out.push_back(c.info);
      if (out.size() == options_.result_size) break;
    }
    return out;
  }

 private:
  const Key target_key_;
  const LookupOptions& options_;
  std::vector<Candidate> cands_;  // nearest first
};

}  // namespace

base::Result<LookupResult> Lookup(const base::Context& ctx, Querier& querier,
                                  const std::vector<peer::AddrInfo>& seeds, const std::string& key,
                                  LookupOptions options) {
  if (seeds.empty()) return std::unexpected(base::Error("no peers to query"));
  options.concurrency = std::max<size_t>(options.concurrency, 1);
  Run run(key, options);
  for (const peer::AddrInfo& s : seeds) run.Add(s);

  LookupResult result;
  // Each query pushes exactly one answer, and no more than `concurrency` are ever pending, so a
  // push never waits.
  base::Chan<Answer> answers(options.concurrency);
  // Declared after `answers`: leaving, the tasks are cancelled and joined before it goes.
  std::vector<std::unique_ptr<base::Task>> tasks;
  size_t in_flight = 0;
  for (;;) {
    while (in_flight < options.concurrency) {
      Candidate* next = run.Next();
      if (next == nullptr) break;
      next->state = State::kInFlight;
      // `to` is a copy, because the candidate may move in the vector while the query runs.
      auto task = base::Task::Start(
          [&querier, &answers, &key, to = next->info](const base::Context& task_ctx) {
            (void)answers.Push(task_ctx, Answer{to.ID, querier.FindNode(task_ctx, to, key)});
          },
          base::TaskOptions{.name = "kad-query", .parent = ctx});
      if (!task) {
        // Marking it failed keeps Next from returning the same candidate forever.
        next->state = State::kFailed;
        continue;
      }
      tasks.push_back(std::move(*task));
      ++in_flight;
      ++result.queries;
    }
    // Nothing is pending and Next had nobody to offer, so no further answer can change the result.
    if (in_flight == 0) break;
    auto answer = answers.Pop(ctx);
    if (!answer) return std::unexpected(answer.error());
    --in_flight;
    std::erase_if(tasks, [](const std::unique_ptr<base::Task>& t) { return t->IsFinished(); });
    Candidate* from = run.Find(answer->from);
    if (!answer->peers) {
      if (from != nullptr) from->state = State::kFailed;
      continue;
    }
    if (from != nullptr) from->state = State::kAnswered;
    for (const peer::AddrInfo& p : *answer->peers) {
      // A target named without addresses is added like any other peer, and the search goes on.
      if (options.target && p.ID == *options.target && !p.Addrs.empty()) {
        result.found = p;
        // The sender was marked answered above, so it counts among the closest here.
        result.closest = run.Closest();
        return result;
      }
      run.Add(p);
    }
  }
  result.closest = run.Closest();
  return result;
}

}  // namespace p2p::kademlia

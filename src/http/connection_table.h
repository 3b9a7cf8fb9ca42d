// The open connections of one HTTPS listener and their cap; the class below
// says which connection a new one closes at the cap.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include "http/tls_stream.h"
#include "platform/platform.h"

namespace local_server {

// The open connections of one listener, oldest first, for the cap on them
// and on the handshakes that hold TLS state. At the cap a new connection
// closes, in this order: the oldest one still reading a request (head or
// body) begun longer ago than a request may take; else one of the address
// holding the most connections, so that no address keeps more than its
// share: of those that are not in a request (silent, handshaking, or
// waiting for a request) the one waiting longest, since it came for those
// not yet past their first request, since its last reply for the others;
// or, when it holds at least two more than the newcomer's address, its
// oldest of any kind. A newcomer from the address holding the most only
// ever closes one of its own, never another address's. With nothing to
// close it is refused. Closing is a shutdown of the socket: its owner's
// waits end and the connection task ends as if the peer had gone. Each
// address keeps its waiting connections in a list of their own, in the
// order they began to wait, so an arrival finds its candidate at once
// however many of the address's connections are in a request.
class ConnectionTable {
 public:
  class Entry;

 private:
  // An entry's place in one of the lists below: its neighbours there.
  struct Links {
    Entry* prev = nullptr;
    Entry* next = nullptr;
  };

  // A list of entries in the order they joined it, through their links `L`.
  template <Links Entry::*L>
  struct List {
    Entry* head = nullptr;
    Entry* tail = nullptr;
    std::size_t size = 0;
    void push_back(Entry& e) {
      Links& l = e.*L;
      l.prev = tail;
      l.next = nullptr;
      (tail ? (tail->*L).next : head) = &e;
      tail = &e;
      ++size;
    }
    void erase(Entry& e) {
      Links& l = e.*L;
      (l.prev ? (l.prev->*L).next : head) = l.next;
      (l.next ? (l.next->*L).prev : tail) = l.prev;
      l.prev = l.next = nullptr;
      --size;
    }
  };

  struct Address;

 public:

  // A connection's place in the table, and the owner of its socket. The
  // socket closes only after the entry has left the table (under its lock),
  // so the cap never shuts down a descriptor number that a later accept, or
  // any other part of the program, has been given since.
  class Entry {
   public:
    // Joins the table (`admitted`), making room at the cap.
    Entry(ConnectionTable& table, tcp::socket s, const std::string& peer)
        : socket(std::move(s)), table_(table), handle_(socket.native_handle()) {
      admitted = table_.add(*this, peer);
    }
    ~Entry() { table_.remove(*this); }  // before the socket member closes
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    tcp::socket socket;
    bool admitted = false;
    // Since when it reads a request's head or body (steady clock ticks);
    // 0 while it does neither. Set by its task.
    std::atomic<Clock::rep> reading_since{0};

   private:
    friend class ConnectionTable;
    // Only while listed, when the socket is still open.
    void cut() const { platform::shutdown_socket(handle_); }

    ConnectionTable& table_;
    const int handle_;
    // Under the table's lock:
    enum class Phase { silent, tls, open };  // tls: handshaking, its TLS state made
    bool listed = false;
    Phase phase = Phase::silent;
    Address* address = nullptr;
    Links by_phase;    // in the list of its phase
    Links by_address;  // in its address's list
    bool waiting = false;  // not in a request: in its address's waiting list
    Links by_wait;
  };

  // `request_limit`: how long a request's head and body may take together
  // before the connection reading them is the first to close at the cap.
  ConnectionTable(std::size_t limit, std::size_t tls_limit, Clock::duration request_limit)
      : limit_(std::max<std::size_t>(limit, 1)), tls_limit_(std::max<std::size_t>(tls_limit, 1)),
        request_limit_(request_limit) {}

  // Its TLS state is about to be made. Beyond the bound on handshakes that
  // hold one, the oldest of them is closed. False when the entry was closed
  // by the cap meanwhile.
  bool tls_started(Entry& e) {
    std::lock_guard<std::mutex> g(mu_);
    if (!e.listed) return false;
    while (tls_.size >= tls_limit_) cut(*tls_.head);
    move(e, Entry::Phase::tls);
    return true;
  }

  // Handshaken, it waits for its first request.
  void handshaken(Entry& e) {
    std::lock_guard<std::mutex> g(mu_);
    if (!e.listed) return;  // already closed by the cap
    move(e, Entry::Phase::open);
  }

  // A request's first bytes came: the connection is in a request until its
  // reply is out.
  void request_started(Entry& e) {
    std::lock_guard<std::mutex> g(mu_);
    if (e.listed && e.waiting) stop_waiting(e);
  }

  // Its reply is out; it waits for the next request.
  void request_done(Entry& e) {
    std::lock_guard<std::mutex> g(mu_);
    if (e.listed && !e.waiting) start_waiting(e);
  }

  // Its request's body is being read: it reads since the request began,
  // which may be before the last look for overdue connections.
  void body_started(std::atomic<Clock::rep>& reading_since, Clock::rep request_start) {
    std::lock_guard<std::mutex> g(mu_);
    reading_since.store(request_start);
    overdue_check_at_ = std::min(overdue_check_at_, request_start + request_limit_.count());
  }

 private:
  // Its connections' count is `all.size`.
  struct Address {
    std::string ip;  // its key
    List<&Entry::by_address> all;    // oldest first
    List<&Entry::by_wait> waiting;   // those not in a request, longest waiting first
  };

  using PhaseList = List<&Entry::by_phase>;

  PhaseList& list_of(Entry::Phase phase) {
    switch (phase) {
      case Entry::Phase::silent:
        return silent_;
      case Entry::Phase::tls:
        return tls_;
      default:
        return open_;
    }
  }

  void move(Entry& e, Entry::Phase to) {
    list_of(e.phase).erase(e);
    e.phase = to;
    list_of(to).push_back(e);
  }

  bool add(Entry& e, const std::string& peer) {
    std::lock_guard<std::mutex> g(mu_);
    while (count_ >= limit_) {
      auto mine = addresses_.find(peer);
      Entry* victim = choose_victim(mine != addresses_.end() ? &mine->second : nullptr);
      if (victim == nullptr) return false;
      cut(*victim);
    }
    Address& mine = addresses_.try_emplace(peer).first->second;
    mine.ip = peer;
    e.address = &mine;
    mine.all.push_back(e);
    e.phase = Entry::Phase::silent;
    silent_.push_back(e);
    start_waiting(e);
    e.listed = true;
    ++count_;
    return true;
  }

  // `newcomer`: the new connection's address, when it holds others.
  Entry* choose_victim(const Address* newcomer) {
    if (Entry* overdue = first_overdue()) return overdue;
    // The address holding the most; the newcomer's own on a tie.
    const std::size_t newcomer_count = newcomer != nullptr ? newcomer->all.size : 0;
    const Address* most = newcomer;
    std::size_t most_count = newcomer_count;
    for (const auto& [ip, a] : addresses_) {
      if (a.all.size > most_count) {
        most = &a;
        most_count = a.all.size;
      }
    }
    if (most == nullptr) return nullptr;
    if (most->waiting.head != nullptr) return most->waiting.head;
    if (most != newcomer && most_count >= newcomer_count + 2) return most->all.head;
    return nullptr;
  }

  // The first open connection reading a request begun longer ago than a
  // request may take. A look that finds none also tells until when none can
  // be, and the next looks wait for that instant: at the cap, a storm of
  // arrivals would otherwise walk every open connection under the lock for
  // each one. Heads begin after the look (the slack covers a start stamped
  // just before it and stored just after); a body read that sets an earlier
  // start brings the instant forward under the lock (`body_started`).
  Entry* first_overdue() {
    const Clock::rep now = Clock::now().time_since_epoch().count();
    if (now < overdue_check_at_) return nullptr;
    constexpr Clock::rep kStampSlack =
        std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(50)).count();
    const Clock::rep limit = request_limit_.count();
    Clock::rep earliest = now;
    for (Entry* o = open_.head; o != nullptr; o = o->by_phase.next) {
      const Clock::rep since = o->reading_since.load(std::memory_order_relaxed);
      if (since == 0) continue;
      if (since <= now - limit) return o;
      earliest = std::min(earliest, since);
    }
    overdue_check_at_ = earliest + limit - kStampSlack;
    return nullptr;
  }

  void cut(Entry& victim) {
    unlist(victim);
    victim.cut();
  }

  void remove(Entry& e) {
    std::lock_guard<std::mutex> g(mu_);
    if (e.listed) unlist(e);
  }

  void start_waiting(Entry& e) {
    e.address->waiting.push_back(e);
    e.waiting = true;
  }

  void stop_waiting(Entry& e) {
    e.address->waiting.erase(e);
    e.waiting = false;
  }

  void unlist(Entry& e) {
    if (e.waiting) stop_waiting(e);
    list_of(e.phase).erase(e);
    Address& a = *e.address;
    a.all.erase(e);
    if (a.all.size == 0) addresses_.erase(addresses_.find(a.ip));
    e.listed = false;
    --count_;
  }

  std::mutex mu_;
  const std::size_t limit_;
  const std::size_t tls_limit_;
  const Clock::duration request_limit_;
  // No open connection is overdue before this instant (steady clock ticks).
  Clock::rep overdue_check_at_ = 0;
  std::size_t count_ = 0;
  std::unordered_map<std::string, Address> addresses_;  // those holding a connection
  PhaseList silent_;  // no byte yet, no TLS state
  PhaseList tls_;
  PhaseList open_;
};

}  // namespace local_server

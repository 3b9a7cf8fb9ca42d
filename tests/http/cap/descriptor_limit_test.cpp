// A connection flood holds the server at its descriptor limit (the listener
// then logs "Too many open files" and pauses): the sanitized build must go on
// running sound code there. GCC's UndefinedBehaviorSanitizer checked a
// virtual call on a type it had not met yet by copying the object's vtable
// prefix through a pipe; with no descriptor left for the pipe it called the
// object invalid and ended the process (a timer's cancellation of a channel
// receive in the voice relay, an error_code compared with errc::timed_out in
// serve_tls). Each case runs in a child process that exhausts its own
// descriptors and then makes calls of that kind for the first time.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <system_error>

#include <asio/cancellation_signal.hpp>
#include <gtest/gtest.h>

namespace local_server {
namespace {

// Types no other code calls through, so their first check comes at the limit.
struct Shape {
  virtual ~Shape() = default;
  virtual int sides() const = 0;
};
struct Triangle : Shape {
  int sides() const override { return 3; }
};

[[gnu::noinline]] int sides_of(const Shape& s) { return s.sides(); }

// A cancellation slot's handler called through its base, as a parallel
// group's completion cancels the other operation.
[[gnu::noinline]] int emit_cancel() {
  asio::cancellation_signal signal;
  int got = 0;
  struct Cancelled {
    int* got;
    void operator()(asio::cancellation_type type) { *got = static_cast<int>(type); }
  };
  signal.slot().emplace<Cancelled>(Cancelled{&got});
  signal.emit(asio::cancellation_type::terminal);
  return got;
}

[[gnu::noinline]] int timed_out_matches() {
  const std::error_code ec = std::make_error_code(std::errc::timed_out);
  return ec == std::errc::timed_out ? 1 : 0;
}

// Runs `call` once every descriptor the process may open is taken; exits 0
// when it returned `expected`, 3 when the table never filled.
[[noreturn]] void at_descriptor_limit(const std::function<int()>& call, int expected) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = 64;  // quick to fill
  setrlimit(RLIMIT_NOFILE, &limit);
  while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
  }
  if (errno != EMFILE) std::_Exit(3);
  std::_Exit(call() == expected ? 0 : 2);
}

TEST(DescriptorLimit, SoundCallsRunWithNoDescriptorLeft) {
  struct Case {
    const char* what;
    std::function<int()> call;
    int expected;
  };
  const Case cases[] = {
      {"virtual call on a type first met there", [] { return sides_of(Triangle{}); }, 3},
      {"cancellation slot handler", &emit_cancel, static_cast<int>(asio::cancellation_type::terminal)},
      {"error_code against errc::timed_out", &timed_out_matches, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(at_descriptor_limit(c.call, c.expected), ::testing::ExitedWithCode(0), "") << c.what;
  }
}

}  // namespace
}  // namespace local_server

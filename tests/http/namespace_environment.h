// The environment of a test program whose tests run in a private network
// namespace: entered once, before the first test, by the main thread, so
// that every thread the tests start is inside it too.
#pragma once

#include <functional>
#include <utility>

#include <gtest/gtest.h>

#include "test_support.h"

namespace local_server::testing {

class NamespaceEnvironment : public ::testing::Environment {
 public:
  // `enter`: enter_private_netns, or enter_private_netns_with_route for the
  // parts that wait for an address. `then`: the program's own set-up, run
  // inside the namespace.
  explicit NamespaceEnvironment(bool (*enter)() = enter_private_netns, std::function<void()> then = nullptr)
      : enter_(enter), then_(std::move(then)) {}

  void SetUp() override {
    ASSERT_TRUE(enter_()) << "needs root for a private network namespace";
    if (then_) then_();
  }

 private:
  bool (*enter_)();
  std::function<void()> then_;
};

}  // namespace local_server::testing

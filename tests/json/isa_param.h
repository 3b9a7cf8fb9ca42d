// Runs a reader test once per scanner variant the processor supports.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "json/scan.h"

namespace local_server {

// The label becomes the last part of the test name, where GoogleTest accepts only letters, digits
// and underscores.
inline std::string isa_label(json_detail::ScanIsa isa) {
  switch (isa) {
    case json_detail::ScanIsa::Scalar: return "Scalar";
    case json_detail::ScanIsa::Sse2: return "Sse2";
    case json_detail::ScanIsa::Avx2: return "Avx2";
    case json_detail::ScanIsa::Avx512: return "Avx512";
  }
  return "Unknown";
}

// The scanner variant is a setting outside the fixture, so SetUp saves the current one and
// TearDown puts it back; later tests then run with the variant they would have had.
class PerIsa : public ::testing::TestWithParam<json_detail::ScanIsa> {
 protected:
  void SetUp() override {
    saved_ = json_detail::current_scan_isa();
    ASSERT_TRUE(json_detail::use_scan_isa(GetParam()));
  }
  void TearDown() override { json_detail::use_scan_isa(saved_); }

 private:
  json_detail::ScanIsa saved_{};
};

// Use it once per fixture, at namespace scope; tests get names such as Isa/JsonEdit.Pick/Sse2.
#define TULKO_INSTANTIATE_PER_ISA(fixture)                                                            \
  INSTANTIATE_TEST_SUITE_P(Isa, fixture, ::testing::ValuesIn(json_detail::available_scan_isas()), \
                           [](const auto& info) { return isa_label(info.param); })

}  // namespace local_server

// Internal to the json module (and its tests): the scanners that skip strings
// and bracketed values come in several instruction-set variants, chosen once
// from what the processor supports. Tests force each variant in turn.
#pragma once

#include <vector>

namespace local_server::json_detail {

enum class ScanIsa { Scalar, Sse2, Avx2, Avx512 };

// Variants this build and this processor can run, the plain one first.
std::vector<ScanIsa> available_scan_isas();

// Uses `isa` from now on; false (and no change) when it is not available.
bool use_scan_isa(ScanIsa isa);

ScanIsa current_scan_isa();

}  // namespace local_server::json_detail

// The values built into the program that differ between the shipped server
// and the test build. Exactly one unit defines `builtin_values`: the release
// unit (linked into `local-server`) or the test unit (linked into
// `local-server-test` and the test programs); linking both fails.
#pragma once

#include <string_view>

namespace local_server {

struct BuiltinValues {
  // Every trust anchor of the cloud connections, as PEM text (comment lines
  // between the blocks are ignored). Release: the nine public roots. Test
  // build: the same plus the build folder's test CA.
  std::string_view trust_anchors_pem;
  bool test_build = false;
  // The P-256 public key (PEM) program images are verified with. Release:
  // the maker's release key. Test build: the build folder's test key.
  std::string_view image_key_pem;
  // Where a server without a settings file pairs: the cloud's public address
  // (18 characters); in the test build the stand-in cloud's loopback address.
  std::string_view default_cloud_url;
};

const BuiltinValues& builtin_values();

}  // namespace local_server

// Program images for the tests: signed with this build's test key, as the
// cloud signs the real ones with the release key.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "update/update.h"
#include "util/crypto.h"
#include "../test_files.h"

namespace local_server::testing {

inline const std::filesystem::path kTestImageKey = std::filesystem::path(TULKO_BINARY_DIR) / "test-ca" / "image.key";

// DER ECDSA signature over the digest with a PEM private key file; empty
// when the key cannot be read.
std::string sign_digest(const std::filesystem::path& key_file, const Digest32& digest);

// The same with a P-256 key made for the call, which no build holds.
std::string sign_with_other_key(const Digest32& digest);

// The announcement of `image` as `versao`, signed with the test key.
DesktopAnnouncement announce_image(std::string_view versao, std::string_view image);

// The announcement as the cloud's reply carries it.
std::string announcement_json(const DesktopAnnouncement& a);

}  // namespace local_server::testing

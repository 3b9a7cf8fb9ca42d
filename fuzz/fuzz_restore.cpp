// The backup restore stream on arbitrary bytes, fed in chunks of a size the
// input picks, against a real store opened once in a temporary folder. The
// store never fails here, every line is counted at most once, the state is
// left clean, and a line counted as restored is in the store.
#include <string>

#include "cloud/provision/restore.h"
#include "db/db.h"
#include "fuzz_util.h"

using namespace local_server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::open_store_once("restore");
  std::string_view input = fuzz::as_text(data, size);
  const std::size_t chunk = 1 + fuzz::take_byte(input) % 64;
  std::size_t lines = 0;
  for (char c : input) lines += c == '\n';
  lines += input.empty() || input.back() == '\n' ? 0 : 1;

  RestoreState st;
  std::uint64_t restored_before = 0;
  for (std::size_t at = 0; at < input.size(); at += chunk) {
    // No spare bytes around the piece, so a read past its end shows.
    const std::string piece(input.substr(at, chunk));
    FUZZ_CHECK(!feed_restore_chunk(st, piece));
    FUZZ_CHECK(st.line.size() <= kRestoreLineLimit);
    if (st.oversized) FUZZ_CHECK(st.line.empty());
    restored_before = st.restored;
  }
  // The last line without its line feed: stored by the finish, if at all.
  const std::string last = st.line;
  FUZZ_CHECK(!finish_restore(st));
  FUZZ_CHECK(st.line.empty() && !st.oversized);
  FUZZ_CHECK(st.restored + st.skipped <= lines);

  if (st.restored > restored_before) {
    const std::size_t tab1 = last.find('\t');
    const std::size_t tab2 = last.find('\t', tab1 + 1);
    FUZZ_CHECK(tab1 != std::string::npos && tab2 != std::string::npos);
    auto col = collection_from_name(std::string_view(last).substr(0, tab1));
    FUZZ_CHECK(col);
    auto stored = lock_db().get_record(*col, std::string_view(last).substr(tab1 + 1, tab2 - tab1 - 1));
    FUZZ_CHECK(stored && stored->has_value());
  }
  return 0;
}

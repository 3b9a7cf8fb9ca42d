// JSON text readers and builders. Skipping strings and bracketed values is
// the hot part of every reader (a record's last member sits behind all the
// others), so it is done a block of bytes at a time with the widest vector
// instructions the processor has; the byte-by-byte scanners below are the
// reference and take over whenever a block can't be read the fast way.
#include "json/json.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "json/scan.h"
#include "text/text.h"

#if defined(__GNUC__) && defined(__x86_64__)
// The vector variants need GCC-style target regions and CPU builtins on x86-64. Elsewhere only the
// scalar variant is built.
#define TULKO_JSON_X86 1
#include <immintrin.h>
#endif

namespace local_server {

namespace {

// The largest size_t, used as "not found" because no offset into a text reaches it.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Byte classes: JSON white space, and the bytes that end a scalar.
constexpr unsigned char kSpace = 1;
// The two classes are separate bits, so one table lookup serves both tests.
constexpr unsigned char kScalarEnd = 2;

// Built at compile time with 256 entries, so every unsigned byte value is a valid index. White
// space gets both bits because it also ends a scalar. Form feed counts as white space here along
// with the four JSON characters.
constexpr auto kClass = [] {
  struct Table {
    unsigned char v[256] = {};
  } t;
  for (unsigned char c : {'\t', '\n', '\f', '\r', ' '}) t.v[c] = kSpace | kScalarEnd;
  for (unsigned char c : {',', ']', '}'}) t.v[c] = kScalarEnd;
  return t;
}();

// The cast matters where char is signed: bytes from 0x80 up would otherwise become negative
// indexes.
inline bool is_space(char c) { return (kClass.v[static_cast<unsigned char>(c)] & kSpace) != 0; }

inline std::size_t skip_space(const char* p, std::size_t n, std::size_t i) {
  while (i < n && is_space(p[i])) ++i;
  return i;
}

// Returns n when the text ends first, so a scalar may run to the end of the input. A result equal
// to i means there was no scalar at that place.
inline std::size_t scalar_end(const char* p, std::size_t n, std::size_t i) {
  while (i < n && (kClass.v[static_cast<unsigned char>(p[i])] & kScalarEnd) == 0) ++i;
  return i;
}

// ---- byte by byte scanners: the reference behaviour ----

std::size_t scalar_string_end(const char* p, std::size_t n, std::size_t i) {
  while (i < n) {
    const char c = p[i];
    if (c == '"') return i + 1;
    // A backslash takes the next byte with it, so an escaped quote doesn't end the string. In
    // "a\"b", counted from the opening quote at 0, the walk visits 1, 2, 4 and 5 and returns 6. A
    // backslash at the very end steps past n and gives kNone.
    i += c == '\\' ? 2 : 1;
  }
  return kNone;
}

// `start` is the opening bracket itself, which brings depth to 1. Both kinds of bracket share the
// counter: for [{}] it goes 1, 2, 1, and the last bracket returns offset 4.
std::size_t scalar_nested_end(const char* p, std::size_t n, std::size_t start) {
  std::size_t depth = 0;
  std::size_t i = start;
  while (i < n) {
    switch (p[i]) {
      case '"':
        i = scalar_string_end(p, n, i + 1);
        if (i == kNone) return kNone;
        // The offset is already past the closing quote, so the increment below has to be skipped
        // or one byte would go unseen. Jumping over strings also keeps brackets inside them out of
        // the count.
        continue;
      case '[':
      case '{':
        ++depth;
        break;
      case ']':
      case '}':
        if (depth-- == 1) return i + 1;
        break;
      default:
        break;
    }
    ++i;
  }
  return kNone;
}

// A half-open range of offsets into the text, so end - begin is its length.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// One variant of the walks; the pointers cross into code built for its
// instruction set.
struct Scanner {
  json_detail::ScanIsa isa;
  // Gives the offset just past the value, or kNone when no end is found.
  std::size_t (*value_end)(const char*, std::size_t, std::size_t);
  // Moves the offset past the member on success, which is how the loops advance. The key span
  // includes its quotes; callers strip them when they compare.
  bool (*read_member)(const char*, std::size_t, std::size_t&, Span&, Span&);
  // Starts just inside the opening bracket and yields only the value's span.
  bool (*find_member)(const char*, std::size_t, std::size_t, const char*, std::size_t, Span&);
};

namespace scalar {
// These two bind the shared walk to the byte scanners. The value_end, read_member and find_member
// that the entry points call come from the include below, expanded once for each variant's
// namespace.
inline std::size_t string_end(const char* p, std::size_t n, std::size_t i) { return scalar_string_end(p, n, i); }
inline std::size_t nested_end(const char* p, std::size_t n, std::size_t s) { return scalar_nested_end(p, n, s); }
#include "json/scan_walk.inc"
}  // namespace scalar

// Entry points of one variant. Expanded inside the variant's target region so
// the walk is compiled (and inlined) for that instruction set.
#define TULKO_JSON_ENTRY_POINTS(ns, isa_name)                                                                \
  std::size_t ns##_value_end(const char* p, std::size_t n, std::size_t i) { return ns::value_end(p, n, i); } \
  bool ns##_read_member(const char* p, std::size_t n, std::size_t& i, Span& k, Span& v) {                    \
    return ns::read_member(p, n, i, k, v);                                                                   \
  }                                                                                                          \
  bool ns##_find_member(const char* p, std::size_t n, std::size_t i, const char* key, std::size_t len,       \
                        Span& v) {                                                                           \
    return ns::find_member(p, n, i, key, len, v);                                                            \
  }                                                                                                          \
  constexpr Scanner ns##_scanner{json_detail::ScanIsa::isa_name, ns##_value_end, ns##_read_member,           \
                                 ns##_find_member};

// Stands outside the x86 condition, so there is a variant to fall back on in every build.
TULKO_JSON_ENTRY_POINTS(scalar, Scalar)

#ifdef TULKO_JSON_X86

struct Masks {
  // One bit for each byte of a 64-byte block, with bit 0 for the first byte. `open` covers both
  // opening brackets and `close` both closing ones.
  std::uint64_t quote, backslash, open, close;
};

// '[' and '{' differ only in bit 5, as do ']' and '}': one compare each after
// setting that bit.
namespace sse2 {
constexpr std::size_t kWidth = 16;
inline std::uint64_t eq_mask(__m128i v, char c) {
  return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c))));
}
// Marks quotes and backslashes alike, the two bytes that matter inside a string. It loads a full
// kWidth bytes, so that many have to be readable at p.
inline std::uint64_t quote_mask(const unsigned char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return static_cast<std::uint32_t>(_mm_movemask_epi8(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')))));
}
inline Masks classify64(const unsigned char* p) {
  Masks m{0, 0, 0, 0};
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    // The folding takes '[' 0x5B to '{' 0x7B and ']' 0x5D to '}' 0x7D. Quote and backslash are
    // tested on the unfolded bytes: folded, a control byte 0x02 would pass for the quote 0x22, and
    // a backslash 0x5C would become 0x7C and be missed.
    const __m128i f = _mm_or_si128(v, _mm_set1_epi8(0x20));
    // Each load fills its own 16 bits: byte 3 of the third load (k = 2) is bit 35.
    m.quote |= eq_mask(v, '"') << (16 * k);
    m.backslash |= eq_mask(v, '\\') << (16 * k);
    m.open |= eq_mask(f, '{') << (16 * k);
    m.close |= eq_mask(f, '}') << (16 * k);
  }
  return m;
}
// Bit i of the result is the XOR of input bits 0 to i, each shift doubling the reach until it
// covers 64 bits. With quotes at bits 2 and 5 the input is 0x24 and the result 0x1C: bits 2 to 4
// are set, from the opening quote up to just before the closing one.
inline std::uint64_t prefix_xor(std::uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}
#include "json/scan_simd.inc"
#include "json/scan_walk.inc"
}  // namespace sse2
// SSE2 belongs to the x86-64 baseline, so this variant needs no target region and no processor
// test.
TULKO_JSON_ENTRY_POINTS(sse2, Sse2)

// GCC takes a target region; clang the same as an attribute on every
// function inside it.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,bmi,bmi2,popcnt,pclmul"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,bmi,bmi2,popcnt,pclmul")
#endif
namespace avx2 {
constexpr std::size_t kWidth = 32;
inline std::uint64_t eq_mask(__m256i v, char c) {
  // The 32-bit mask arrives as a signed int. Without the unsigned cast, a match in byte 31 would
  // be sign-extended into the upper half of the 64-bit result.
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(c))));
}
inline std::uint64_t quote_mask(const unsigned char* p) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(
      _mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')), _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\')))));
}
inline Masks classify64(const unsigned char* p) {
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  const __m256i flo = _mm256_or_si256(lo, _mm256_set1_epi8(0x20));
  const __m256i fhi = _mm256_or_si256(hi, _mm256_set1_epi8(0x20));
  // The shift binds tighter than the OR, so only the mask of the second 32 bytes moves to bits 32
  // to 63.
  return Masks{eq_mask(lo, '"') | eq_mask(hi, '"') << 32, eq_mask(lo, '\\') | eq_mask(hi, '\\') << 32,
               eq_mask(flo, '{') | eq_mask(fhi, '{') << 32, eq_mask(flo, '}') | eq_mask(fhi, '}') << 32};
}
inline std::uint64_t prefix_xor(std::uint64_t x) {
  // A carry-less multiplication by 64 one-bits XORs together x shifted by 0 to 63 places. Its low
  // half is the same prefix XOR that the SSE2 variant builds in six steps.
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(
      _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(x)), _mm_set1_epi8(-1), 0)));
}
#include "json/scan_simd.inc"
#include "json/scan_walk.inc"
}  // namespace avx2
TULKO_JSON_ENTRY_POINTS(avx2, Avx2)
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,avx2,bmi,bmi2,popcnt,pclmul"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx2,bmi,bmi2,popcnt,pclmul")
#endif
namespace avx512 {
constexpr std::size_t kWidth = 64;
inline std::uint64_t quote_mask(const unsigned char* p) {
  const __m512i v = _mm512_loadu_si512(p);
  // These compares return a 64-bit mask directly, so there is no movemask step and a single load
  // covers a whole block.
  return _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('"')) | _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\\'));
}
inline Masks classify64(const unsigned char* p) {
  const __m512i v = _mm512_loadu_si512(p);
  const __m512i f = _mm512_or_si512(v, _mm512_set1_epi8(0x20));
  return Masks{_mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('"')), _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\\')),
               _mm512_cmpeq_epi8_mask(f, _mm512_set1_epi8('{')), _mm512_cmpeq_epi8_mask(f, _mm512_set1_epi8('}'))};
}
// The same carry-less multiply; this target set includes the AVX2 one.
using avx2::prefix_xor;
#include "json/scan_simd.inc"
#include "json/scan_walk.inc"
}  // namespace avx512
TULKO_JSON_ENTRY_POINTS(avx512, Avx512)
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

bool cpu_has(json_detail::ScanIsa isa) {
  // Fills the feature data that the tests below read; it is needed when this runs before the
  // static constructors.
  __builtin_cpu_init();
  switch (isa) {
    case json_detail::ScanIsa::Scalar:
    case json_detail::ScanIsa::Sse2:
      return true;
    case json_detail::ScanIsa::Avx2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") &&
             __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("pclmul");
    case json_detail::ScanIsa::Avx512:
      // The AVX2 set is required too, as this variant is compiled with it and borrows its
      // prefix_xor.
      return cpu_has(json_detail::ScanIsa::Avx2) && __builtin_cpu_supports("avx512f") &&
             __builtin_cpu_supports("avx512bw");
  }
  return false;
}
#endif  // TULKO_JSON_X86

// A null result means the variant can't run here, either because it wasn't built or because the
// processor lacks its instructions. Callers use that as the availability test.
const Scanner* scanner_for(json_detail::ScanIsa isa) {
  switch (isa) {
    case json_detail::ScanIsa::Scalar:
      return &scalar_scanner;
#ifdef TULKO_JSON_X86
    case json_detail::ScanIsa::Sse2:
      return &sse2_scanner;
    case json_detail::ScanIsa::Avx2:
      return cpu_has(isa) ? &avx2_scanner : nullptr;
    case json_detail::ScanIsa::Avx512:
      return cpu_has(isa) ? &avx512_scanner : nullptr;
#endif
    default:
      return nullptr;
  }
}

// Null until the first use. Relaxed ordering is enough because the pointer refers to constant
// tables, so no other data has to become visible with it.
std::atomic<const Scanner*> g_scanner{nullptr};

const Scanner& scanner() {
  const Scanner* s = g_scanner.load(std::memory_order_relaxed);
  if (s == nullptr) {
    s = &scalar_scanner;
    // Tried from widest to narrowest, stopping at the first that can run. The scalar variant set
    // above remains when none can. Threads that arrive here together may each repeat this choice.
    for (auto isa : {json_detail::ScanIsa::Avx512, json_detail::ScanIsa::Avx2, json_detail::ScanIsa::Sse2}) {
      if (const Scanner* c = scanner_for(isa)) {
        s = c;
        break;
      }
    }
    g_scanner.store(s, std::memory_order_relaxed);
  }
  return *s;
}

// Position just inside the opening bracket when the text's first byte that is
// not white space is `open`; kNone otherwise.
std::size_t opening(std::string_view text, char open) {
  const std::size_t i = skip_space(text.data(), text.size(), 0);
  if (i >= text.size() || text[i] != open) return kNone;
  return i + 1;
}

void append_hex4(std::string& out, unsigned value) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char buf[6] = {'\\', 'u', kHex[(value >> 12) & 0xF], kHex[(value >> 8) & 0xF], kHex[(value >> 4) & 0xF],
                       kHex[value & 0xF]};
  out.append(buf, 6);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // A negative result marks a byte that is no hex digit, since 0 is a valid digit value.
  return -1;
}

// Handles code points up to 0xFFFF, the most that four hex digits can give; the caller replaces
// surrogates beforehand. 0xE9 becomes C3 A9, and 0x20AC becomes E2 82 AC.
void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Compares the raw spelling of keys, without decoding, so a key written with escapes matches only
// the same escaped spelling.
template <typename Keys>
bool listed(const Keys& keys, std::string_view raw_key) {
  for (std::string_view k : keys) {
    if (k == raw_key) return true;
  }
  return false;
}

// Copies the members for which `keep(raw key)` holds into a compact object.
template <typename Keep>
std::string filter_members(std::string_view object, std::size_t extra, Keep keep) {
  // Kept members stay in their original order, duplicates included, with key and value copied
  // verbatim. Text that isn't an object gives "{}", and a member that can't be read ends the copy
  // with what came before it.
  std::string out;
  out.reserve(object.size() + extra);
  out.push_back('{');
  JsonMemberIter it(object);
  while (auto m = it.next()) {
    if (!keep(m->raw_key())) continue;
    // More than one byte means that a member already follows the opening bracket.
    if (out.size() > 1) out.push_back(',');
    out.append(m->key);
    out.push_back(':');
    out.append(m->value);
  }
  out.push_back('}');
  return out;
}

}  // namespace

namespace json_detail {

std::vector<ScanIsa> available_scan_isas() {
  std::vector<ScanIsa> out;
  for (auto isa : {ScanIsa::Scalar, ScanIsa::Sse2, ScanIsa::Avx2, ScanIsa::Avx512}) {
    if (scanner_for(isa) != nullptr) out.push_back(isa);
  }
  return out;
}

// An unavailable variant returns false and leaves the current choice alone. A successful choice
// applies to the whole process, including scans in other threads that start later.
bool use_scan_isa(ScanIsa isa) {
  const Scanner* s = scanner_for(isa);
  if (s == nullptr) return false;
  g_scanner.store(s, std::memory_order_relaxed);
  return true;
}

// Goes through scanner(), so asking before any scan makes the automatic choice first.
ScanIsa current_scan_isa() { return scanner().isa; }

}  // namespace json_detail

bool json_is_space(char c) { return is_space(c); }

std::optional<std::size_t> json_value_end(std::string_view text, std::size_t start) {
  const std::size_t end = scanner().value_end(text.data(), text.size(), start);
  if (end == kNone) return std::nullopt;
  return end;
}

bool json_is_whole_object(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && json_is_space(text[i])) ++i;
  if (i == text.size() || text[i] != '{') return false;
  const auto end = json_value_end(text, i);
  if (!end) return false;
  // Only white space may follow the closing bracket. For "{} x" the object ends at 2 and the x at
  // 3 makes the answer false.
  for (std::size_t j = *end; j < text.size(); ++j) {
    if (!json_is_space(text[j])) return false;
  }
  return true;
}

// The result is a view into `object`, valid only as long as that text. It is the raw value, so a
// string still has its quotes.
std::optional<std::string_view> json_get(std::string_view object, std::string_view key) {
  const std::size_t i = opening(object, '{');
  if (i == kNone) return std::nullopt;
  Span v;
  if (!scanner().find_member(object.data(), object.size(), i, key.data(), key.size(), v)) return std::nullopt;
  return object.substr(v.begin, v.end - v.begin);
}

// Looks up several keys in one pass over the object. `values` needs at least as many entries as
// `keys`; entries for keys that aren't found stay empty.
void json_get_each(std::string_view object, std::span<const std::string_view> keys,
                   std::span<std::optional<std::string_view>> values) {
  for (auto& v : values) v.reset();
  std::size_t i = opening(object, '{');
  if (i == kNone) return;
  const char* p = object.data();
  const std::size_t n = object.size();
  // Counts the keys still without a value, so the walk stops at the last one found instead of
  // reading the rest of the object.
  std::size_t left = keys.size();
  // The member loop of find_member, each key taking its first match.
  while (left > 0) {
    while (i < n && (is_space(p[i]) || p[i] == ',')) ++i;
    Span k, v;
    if (!scanner().read_member(p, n, i, k, v)) return;
    // Removes the quotes that the key span includes: a span 1 to 5 over "id" leaves the two bytes
    // from offset 2.
    const std::string_view raw = object.substr(k.begin + 1, k.end - k.begin - 2);
    for (std::size_t j = 0; j < keys.size(); ++j) {
      // A filled entry is skipped, so the first of several members with the same key wins. A key
      // listed twice gets the same value in both entries.
      if (values[j] || raw != keys[j]) continue;
      values[j] = object.substr(v.begin, v.end - v.begin);
      --left;
    }
  }
}

std::optional<std::string> json_get_string(std::string_view object, std::string_view key) {
  const auto v = json_get(object, key);
  if (!v) return std::nullopt;
  // A value that isn't a string gives nothing, the same result as a missing key.
  return json_decode_string(*v);
}

// Each key narrows the text to the value found, which the next key then searches, so every step
// but the last has to yield an object. The result is a raw copy, not decoded.
std::optional<std::string> json_get_path(std::string_view text, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const auto v = json_get(text, key);
    if (!v) return std::nullopt;
    text = *v;
  }
  text = trim_unicode(text);
  // A JSON null counts as absent. The string "null" still has its quotes at this point and is
  // returned.
  if (text == "null") return std::nullopt;
  return std::string(text);
}

std::optional<std::string> json_decode_string(std::string_view slice) {
  // The size test rejects a lone quote, which would otherwise serve as both first and last byte.
  if (slice.size() < 2 || slice.front() != '"' || slice.back() != '"') return std::nullopt;
  const std::string_view inner = slice.substr(1, slice.size() - 2);
  std::string out;
  out.reserve(inner.size());
  std::size_t i = 0;
  const std::size_t n = inner.size();
  while (i < n) {
    // Copy the run up to the next backslash in one go.
    const void* bs = std::memchr(inner.data() + i, '\\', n - i);
    const std::size_t stop = bs ? static_cast<std::size_t>(static_cast<const char*>(bs) - inner.data()) : n;
    out.append(inner.data() + i, stop - i);
    i = stop;
    if (i >= n) break;
    if (i + 1 >= n) return std::nullopt;  // a backslash as the last character
    const char c = inner[i + 1];
    i += 2;
    switch (c) {
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'b':
      case 'f':
        break;  // dropped, not decoded
      case 'u': {
        // i is at most n here, because the byte after the backslash was checked, so the
        // subtraction can't wrap.
        if (n - i < 4) return std::nullopt;
        unsigned cp = 0;
        for (std::size_t k = 0; k < 4; ++k) {
          const int h = hex_value(inner[i + k]);
          if (h < 0) return std::nullopt;
          cp = (cp << 4) | static_cast<unsigned>(h);
        }
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDFFF) {
          // Each half is replaced separately, so an escaped pair comes out as two question marks.
          out.push_back('?');  // halves of a surrogate pair are not joined
        } else {
          append_utf8(out, cp);
        }
        break;
      }
      default:
        out.push_back(c);  // \" \\ \/ and any other escaped byte stand for themselves
        break;
    }
  }
  return out;
}

// When the text isn't an array the iterator stays inactive, and the first next() already returns
// nothing.
JsonArrayIter::JsonArrayIter(std::string_view text) : text_(text) {
  const std::size_t i = opening(text, '[');
  if (i != kNone) {
    pos_ = i;
    active_ = true;
  }
}

std::optional<std::string_view> JsonArrayIter::next() {
  if (!active_) return std::nullopt;
  const char* p = text_.data();
  const std::size_t n = text_.size();
  std::size_t i = skip_space(p, n, pos_);
  // At most one comma is skipped between elements. A trailing comma as in [1,] leads to the
  // closing bracket and ends the walk normally.
  if (i < n && p[i] == ',') i = skip_space(p, n, i + 1);
  if (i >= n || p[i] == ']') {
    active_ = false;
    return std::nullopt;
  }
  const std::size_t end = scanner().value_end(p, n, i);
  // An empty value is treated as the end, like an unfinished one; otherwise an empty slice would
  // be returned as an element.
  if (end == kNone || end == i) {
    active_ = false;
    return std::nullopt;
  }
  pos_ = end;
  return text_.substr(i, end - i);
}

JsonMemberIter::JsonMemberIter(std::string_view text) : text_(text) {
  const std::size_t i = opening(text, '{');
  if (i != kNone) {
    pos_ = i;
    active_ = true;
  }
}

std::optional<JsonMember> JsonMemberIter::next() {
  if (!active_) return std::nullopt;
  const char* p = text_.data();
  const std::size_t n = text_.size();
  std::size_t i = skip_space(p, n, pos_);
  if (i < n && p[i] == ',') i = skip_space(p, n, i + 1);
  Span k, v;
  // Success moves the local offset past the member, and only then is it stored in pos_. The first
  // failure, including the closing bracket, ends the iteration for good.
  if (!scanner().read_member(p, n, i, k, v)) {
    active_ = false;
    return std::nullopt;
  }
  pos_ = i;
  return JsonMember{text_.substr(k.begin, k.end - k.begin), text_.substr(v.begin, v.end - v.begin)};
}

std::vector<std::string> json_string_list(std::string_view array) {
  std::vector<std::string> out;
  JsonArrayIter it(array);
  while (auto v = it.next()) {
    // Elements that aren't strings are left out, so positions in the result may differ from those
    // in the array.
    if (auto s = json_decode_string(*v)) out.push_back(std::move(*s));
  }
  return out;
}

std::string json_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  // Start of the stretch not yet copied. Plain bytes are appended in runs: for a"b the run "a" is
  // copied at the quote, then the escape, and "b" after the loop.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so that UTF-8 bytes from 0x80 up aren't taken for control characters; they are
    // copied unchanged.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    if (c < 0x20) {
      append_hex4(out, c);
    } else {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
  return out;
}

// The order of the result follows the object, not the list, and listed keys that the object lacks
// are ignored.
std::string json_pick(std::string_view object, std::initializer_list<std::string_view> keys) {
  return filter_members(object, 0, [&](std::string_view k) { return listed(keys, k); });
}

std::string json_omit(std::string_view object, std::initializer_list<std::string_view> keys) {
  return filter_members(object, 0, [&](std::string_view k) { return !listed(keys, k); });
}

std::string json_pick(std::string_view object, const std::vector<std::string_view>& keys) {
  return filter_members(object, 0, [&](std::string_view k) { return listed(keys, k); });
}

std::string json_omit(std::string_view object, const std::vector<std::string_view>& keys) {
  return filter_members(object, 0, [&](std::string_view k) { return !listed(keys, k); });
}

// Removes every member with this key and appends the new one last: setting a to 3 in {"a":1,"b":2}
// gives {"b":2,"a":3}. Key and value are inserted as they stand, so the key has to be in its
// escaped form and the value complete JSON text.
std::string json_set(std::string_view object, std::string_view key, std::string_view value) {
  // The four extra bytes are for two quotes, the colon and the comma.
  std::string out = filter_members(object, key.size() + value.size() + 4,
                                   [&](std::string_view k) { return k != key; });
  // Drops the closing bracket so the new member can follow; it is put back at the end.
  out.pop_back();
  if (out.size() > 1) out.push_back(',');
  out.push_back('"');
  out.append(key);
  out.append("\":");
  out.append(value);
  out.push_back('}');
  return out;
}

// Decides from the last byte alone: nothing is added at the start of the text, after an opening
// bracket or after a colon. Any other ending means a finished value that needs a comma.
void json_push_separator(std::string& out) {
  if (out.empty()) return;
  const char last = out.back();
  if (last == ':' || last == '[' || last == '{') return;
  out.push_back(',');
}

void json_push_key(std::string& out, std::string_view key) {
  json_push_separator(out);
  out.append(json_quote(key));
  out.push_back(':');
}

void json_push_bool(std::string& out, std::string_view key, bool value) {
  json_push_key(out, key);
  // Adds nothing after a key, because the text then ends in a colon. Starting from "{", pushing a
  // = true gives {"a":true and the next key brings its own comma; brackets are left to the caller.
  json_push_separator(out);
  out.append(value ? "true" : "false");
}

void json_push_string(std::string& out, std::string_view key, std::optional<std::string_view> value) {
  json_push_key(out, key);
  json_push_separator(out);
  // An absent value is written as null, while an empty string is written as two quotes, so readers
  // can tell them apart.
  if (value) {
    out.append(json_quote(*value));
  } else {
    out.append("null");
  }
}

}  // namespace local_server

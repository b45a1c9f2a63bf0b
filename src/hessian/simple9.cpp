// Simple-9 coding of integer streams as differences of successive values.
// A word is a 4-bit selector over 28 payload bits that hold 1 to 28 equally
// wide fields, the first value in the most significant field. The signed
// coder stores each difference plus an offset of 2^(width-1) - 1 (and a
// lone negative difference as its magnitude under selector 8); the
// non-decreasing coder stores the differences themselves.
#include "hessian/vrs_hessian.h"
#include "vrs_host.h"

namespace {

// Fields per word and bits per field, by selector.
const int field_count[9] = {1, 2, 3, 4, 5, 7, 9, 14, 28};
const int field_width[9] = {28, 14, 9, 7, 5, 4, 3, 2, 1};
const int payload_bits = 28;
const uint32_t payload_mask = (1u << payload_bits) - 1;
const int max_delta = (1 << payload_bits) - 1;
const uint32_t negative_selector = 8;

// A coder keeps its ring in the caller's 31 ints: `slots` slots followed
// by the head and tail indices. One slot stays free, so a full ring holds
// slots - 1 differences, exactly the fields of the widest selector.
struct coder {
  const char *name;
  int slots;
  int widest_selector;
  bool is_signed;
};
const coder signed_coder = {"compressS9", 15, 7, true};
const coder ndecr_coder = {"compressS9_ndecr", 29, 8, false};

int ring_held(const coder &c, const int *ring) {
  return (ring[c.slots + 1] - ring[c.slots] + c.slots) % c.slots;
}

uint32_t field_offset(const coder &c, int selector) {
  return c.is_signed ? (1u << (field_width[selector] - 1)) - 1 : 0;
}

// True when the count differences from head all fit the selector's fields
// (a difference below minus the offset wraps to a large field and fails).
bool selector_fits(const coder &c, const int *ring, int head, int selector) {
  const uint32_t offset = field_offset(c, selector);
  const int width = field_width[selector];
  for (int t = 0; t < field_count[selector]; ++t) {
    uint32_t field = static_cast<uint32_t>(ring[(head + t) % c.slots]) + offset;
    if (field >> width) return false;
  }
  return true;
}

uint32_t pack_word(const coder &c, const int *ring, int head, int selector) {
  if (selector == 0) {
    int d = ring[head];
    if (d < 0) return (negative_selector << payload_bits) | static_cast<uint32_t>(-d);
    return static_cast<uint32_t>(d);
  }
  const uint32_t offset = field_offset(c, selector);
  const int width = field_width[selector];
  uint32_t fields = 0;
  for (int t = 0; t < field_count[selector]; ++t) {
    fields = (fields << width) + static_cast<uint32_t>(ring[(head + t) % c.slots]) + offset;
  }
  return (static_cast<uint32_t>(selector) << payload_bits) | fields;
}

// Writes every buffered difference, each word with the widest selector
// that the differences still buffered can fill; returns the words written.
int empty_ring(const coder &c, int *ring, uint32_t *out) {
  int head = ring[c.slots];
  int remaining = ring_held(c, ring);
  int words = 0;
  while (remaining > 0) {
    int selector = c.widest_selector;
    while (selector > 0 &&
           (field_count[selector] > remaining || !selector_fits(c, ring, head, selector))) {
      --selector;
    }
    out[words++] = pack_word(c, ring, head, selector);
    head = (head + field_count[selector]) % c.slots;
    remaining -= field_count[selector];
  }
  ring[c.slots] = head;
  return words;
}

int compress(const coder &c, uint32_t value, int *prev, int *ring, int flush, uint32_t *out) {
  const int previous = *prev;
  *prev = static_cast<int>(value);
  if (flush) return empty_ring(c, ring, out);
  const int held = ring_held(c, ring);
  if (held == c.slots - 1) vrs::error("%s(): Full circular buffer!\n", c.name);
  const int d = static_cast<int>(value - static_cast<uint32_t>(previous));
  if (!c.is_signed && d < 0) vrs::error("%s(): cannot compress negative delta %d\n", c.name, d);
  if (d > max_delta || d < -max_delta) {
    vrs::error("%s(): delta %d cannot be compressed with 28 bits; use vByte compression\n", c.name, d);
  }
  int &tail = ring[c.slots + 1];
  ring[tail] = d;
  tail = (tail + 1) % c.slots;
  if (held + 1 < c.slots - 1) return 0;
  return empty_ring(c, ring, out);
}

// out[t] = prev + field_0 + ... + field_t - (t + 1) * offset, in 32-bit
// two's-complement arithmetic; prev becomes the last of them.
template <int Count, int Width, bool Signed>
inline int unpack(uint32_t payload, int *prev, int *out) {
  const uint32_t offset = Signed ? (1u << (Width - 1)) - 1 : 0;
  const uint32_t mask = (1u << Width) - 1;
  uint32_t sum = static_cast<uint32_t>(*prev);
  for (int t = 0; t < Count; ++t) {
    sum += ((payload >> ((Count - 1 - t) * Width)) & mask) - offset;
    out[t] = static_cast<int>(sum);
  }
  *prev = static_cast<int>(sum);
  return Count;
}

// One word of either kind of stream. Selector 0 holds one unsigned field
// in both; selector 8 holds a lone negative difference in a signed stream
// and 28 one-bit fields in a non-decreasing one.
template <bool Signed>
int decode(uint32_t word, int *prev, int *out, const char *function) {
  const uint32_t payload = word & payload_mask;
  switch (word >> payload_bits) {
    case 0: return unpack<1, 28, false>(payload, prev, out);
    case 1: return unpack<2, 14, Signed>(payload, prev, out);
    case 2: return unpack<3, 9, Signed>(payload, prev, out);
    case 3: return unpack<4, 7, Signed>(payload, prev, out);
    case 4: return unpack<5, 5, Signed>(payload, prev, out);
    case 5: return unpack<7, 4, Signed>(payload, prev, out);
    case 6: return unpack<9, 3, Signed>(payload, prev, out);
    case 7: return unpack<14, 2, Signed>(payload, prev, out);
    case negative_selector:
      if (!Signed) return unpack<28, 1, false>(payload, prev, out);
      *prev = static_cast<int>(static_cast<uint32_t>(*prev) - payload);
      out[0] = *prev;
      return 1;
  }
  vrs::error("%s(): internal error (unexpected selector %d)\n", function, static_cast<int>(word >> payload_bits));
}

}  // namespace

int compressS9(uint32_t value, int *prev, int *ring, int flush, uint32_t *out) {
  return compress(signed_coder, value, prev, ring, flush, out);
}

int compressS9_ndecr(uint32_t value, int *prev, int *ring, int flush, uint32_t *out) {
  return compress(ndecr_coder, value, prev, ring, flush, out);
}

int uncompressS9(uint32_t word, int *prev, int *out) { return decode<true>(word, prev, out, "uncompressS9"); }

int uncompressS9_ndecr(uint32_t word, int *prev, int *out) {
  return decode<false>(word, prev, out, "uncompressS9_ndecr");
}

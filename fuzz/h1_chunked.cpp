// The chunked body decoder, fed in random pieces with random room for output, sometimes taking
// chunk data past it (data_left / skip_data) as a reader with an empty buffer does. Whatever the
// pieces, the outcome must be that of one call over the whole input.
// Input: one byte seeding the piece sizes, then the body bytes as they follow the head.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "fuzz_input.hpp"
#include "main/h1_parser.hpp"

namespace {

using tovu::fuzz::printable;
using tovu::h1::ChunkedDecoder;

struct Outcome {
  std::string data;
  std::size_t consumed = 0;
  bool error = false;
  bool done = false;
};

struct Random {
  std::uint32_t state;
  std::size_t below(std::size_t n) {
    state = state * 1103515245u + 12345u;
    return (state >> 16) % n;
  }
};

Outcome decode_whole(std::string_view body) {
  ChunkedDecoder decoder;
  std::vector<char> out(body.size());
  const ChunkedDecoder::Step step = decoder.decode(body, out);
  FUZZ_CHECK(step.consumed <= body.size() && step.produced <= out.size());
  return {std::string(out.data(), step.produced), step.consumed, step.error, decoder.done()};
}

Outcome decode_in_pieces(std::string_view body, Random& random) {
  ChunkedDecoder decoder;
  Outcome outcome;
  std::size_t arrived = 0;
  std::vector<char> out;
  while (!decoder.done() && !outcome.error) {
    if (outcome.consumed == arrived) {
      if (arrived == body.size()) break;
      arrived = std::min(body.size(), arrived + 1 + random.below(40));
    }
    const std::string_view available = body.substr(outcome.consumed, arrived - outcome.consumed);
    if (const std::uint64_t left = decoder.data_left(); left > 0 && random.below(3) == 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, available.size()));
      outcome.data.append(available.substr(0, n));
      decoder.skip_data(n);
      outcome.consumed += n;
      continue;
    }
    out.resize(random.below(5) == 0 ? 0 : 1 + random.below(40));
    const ChunkedDecoder::Step step = decoder.decode(available, out);
    FUZZ_CHECK(step.consumed <= available.size() && step.produced <= out.size());
    // With input and room for output, every call makes progress, or a reader would spin forever.
    if (!out.empty() && !step.error && !decoder.done()) FUZZ_CHECK(step.consumed > 0 || step.produced > 0);
    outcome.data.append(out.data(), step.produced);
    outcome.consumed += step.consumed;
    outcome.error = step.error;
  }
  outcome.done = decoder.done();
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body = tovu::fuzz::as_text(data + 1, size - 1);
  const Outcome whole = decode_whole(body);
  FUZZ_CHECK(!(whole.error && whole.done));
  FUZZ_CHECK(whole.data.size() <= whole.consumed);
  Random random{data[0]};
  for (int round = 0; round < 3; ++round) {
    const Outcome pieces = decode_in_pieces(body, random);
    FUZZ_CHECK_MSG(pieces.error == whole.error && pieces.done == whole.done, printable(body));
    FUZZ_CHECK_MSG(pieces.consumed == whole.consumed, printable(body));
    FUZZ_CHECK_MSG(pieces.data == whole.data, printable(body));
  }
  return 0;
}

#pragma once

// Seeded random input for the hub's outside doors: a mutator that damages
// valid samples (bit flips, stray bytes, cuts, splices of two samples, long
// repeats, boundary numbers; a JSON text mostly value by value in its
// tree) and a loop that feeds its inputs to a check
// for a bounded time. The same seed gives the same inputs in the same
// order; VEMRO_FUZZ_SEED changes the seed and VEMRO_FUZZ_SECONDS the time
// each door runs (CI keeps the defaults). A failure names the seed and the
// round and keeps the input in a file of the temporary folder, which
// VEMRO_FUZZ_REPLAY=<file> gives back to the door; a crash under the
// sanitizers prints the input it was reading.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace vemro::fuzz {

// Numbers at the edges of what readers take: signs, zero, the limits of the
// integer types and of double, overflow, non-finite spellings.
extern const std::vector<std::string> kBoundaryNumbers;
// The punctuation and literals of JSON, for the doors that read it.
extern const std::vector<std::string> kJsonTokens;

struct Budget {
  std::uint64_t seed = 0;
  std::chrono::milliseconds time{0};

  // The door's own seed and time unless the environment gives others.
  static Budget of_door(std::uint64_t seed, double seconds = 1.0);
};

class Mutator {
 public:
  // `samples` are valid inputs of the door; `tokens` are pieces that mean
  // something to its reader (keys, keywords, separators).
  Mutator(std::vector<std::string> samples, std::vector<std::string> tokens, std::uint64_t seed);

  // A sample, damaged one to four times.
  std::string next();
  // From now on, seven damages in eight leave the sample's head (up to its
  // first `separator`) alone, so that a door whose inputs start with a
  // selector (a route, a record kind) sees mostly well-aimed inputs.
  void keep_head(char separator) { head_separator_ = separator; }
  std::string mutate(std::string input);
  // A JSON text with one to three values of its tree changed: a value made
  // a boundary number, a value of another type, a long or odd string, a
  // nesting far too deep, or another value of the tree; a member or an
  // element dropped or added. None when the text is not JSON.
  std::optional<std::string> mutate_json(std::string_view text);

  const std::vector<std::string>& samples() const { return samples_; }
  std::mt19937_64& random() { return random_; }
  // A number in [0, bound), 0 when bound is 0.
  std::size_t below(std::size_t bound);
  bool one_in(unsigned n) { return below(n) == 0; }
  const std::string& pick_sample() { return samples_[below(samples_.size())]; }

  static constexpr std::size_t kMaxLength = 1 << 17;

 private:
  void damage(std::string& input);

  std::vector<std::string> samples_;
  std::vector<std::string> tokens_;
  std::optional<char> head_separator_;
  std::mt19937_64 random_;
};

// What a check says of one input: empty when everything held.
using Check = std::function<std::string(const std::string& input)>;

struct Rounds {
  int count = 0;
  std::string failure;  // the first failure with its seed, round and input
};

// Feeds the samples themselves, then mutations, to `check` until the
// budget's time runs out or `max_rounds` have run; stops at the first
// failure. The input under test is printed if the process dies.
Rounds run(std::string_view door, const Budget& budget, Mutator& mutator, const Check& check,
           int max_rounds = 1'000'000);

// The input in C escapes, cut to `limit` bytes, for failure messages.
std::string printable(std::string_view bytes, std::size_t limit = 400);

}  // namespace vemro::fuzz

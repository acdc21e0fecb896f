/*
 * Makes damaged inputs out of valid ones and hands them to a check until one fails or the time is
 * up. A Mutator owns the samples, the tokens and one random generator; it sets the head of a
 * sample aside, changes the rest as a JSON tree or as bytes, and puts the head back. All choices
 * draw from that generator, so adding or reordering a draw changes what a seed produces. The loop
 * records the input under test in a global, which the sanitizer's death callback prints.
 * Environment variables can replace the seed, the time or the whole input.
 */
#include "system/fuzz_support.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/read_number.hpp"
#include "machine/machine_harness.hpp"

// Present only in a sanitizer build: what to run when the sanitizer ends
// the process.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace vemro::fuzz {

namespace {

// The input under test, for the death callback.
struct Current {
  std::string door;
  std::uint64_t seed = 0;
  int round = 0;
  // Borrowed from the loop in run() and set only while the check runs; null means that no input is
  // being read.
  const std::string* input = nullptr;
};
// Global because the death callback takes no arguments.
Current g_current;

void print_current() {
  if (g_current.input == nullptr) return;
  std::fprintf(stderr, "\nfuzz: %s died at round %d of seed %llu on input (%zu bytes): %s\n", g_current.door.c_str(),
               g_current.round, static_cast<unsigned long long>(g_current.seed), g_current.input->size(),
               printable(*g_current.input, 2000).c_str());
}

// A variable set to an empty text counts as unset. The view points into the environment itself and
// holds no copy.
std::optional<std::string_view> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string_view(value);
}

// Writes a failing input whole to the temporary folder, for a replay.
std::filesystem::path keep_input(std::string_view door, const std::string& input) {
  // The name depends on the door alone: "API routes" gives vemro-fuzz-API-routes.bin, and a later
  // failure of the same door overwrites it.
  std::string name = "vemro-fuzz-";
  // The cast is needed because isalnum() is undefined for negative char values.
  for (const char c : door) name += (std::isalnum(static_cast<unsigned char>(c)) != 0) ? c : '-';
  std::error_code error;
  // With the error code this does not throw; if there is no temporary folder, the path is empty
  // and the file name is relative to the working directory.
  const std::filesystem::path path = std::filesystem::temp_directory_path(error) / (name + ".bin");
  std::ofstream(path, std::ios::binary) << input;
  return path;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Kept as text because many have no value in a JSON tree, such as 1e400, NaN or 0x10. Others lie
// one past a limit: 18446744073709551616 is one more than the largest unsigned 64-bit integer.
const std::vector<std::string> kBoundaryNumbers = {
    "0",
    "-0",
    "1",
    "-1",
    "0.5",
    "-0.000001",
    "255",
    "256",
    "65535",
    "65536",
    "2147483647",
    "-2147483648",
    "4294967295",
    "4294967296",
    "9223372036854775807",
    "-9223372036854775809",
    "18446744073709551615",
    "18446744073709551616",
    "1e308",
    "1.8e308",
    "1e400",
    "-1e400",
    "1e-400",
    "4.9e-324",
    "NaN",
    "nan",
    "Infinity",
    "-inf",
    "1e",
    "0x10",
    "+5",
    "00000000000000000000000000000001",
    "1.",
    ".5",
    "1e+2",
    "-",
};

const std::vector<std::string> kJsonTokens = {"{", "}", "[", "]", ",", ":", "\"", "null", "true", "false"};

Budget Budget::of_door(std::uint64_t seed, double seconds) {
  Budget budget;
  budget.seed = seed;
  if (const auto text = environment("VEMRO_FUZZ_SEED")) {
    // The door's own seed stays part of it, so that doors differ.
    if (const auto given = base::read_unsigned<std::uint64_t>(*text)) budget.seed = seed ^ *given;
  }
  if (const auto text = environment("VEMRO_FUZZ_SECONDS")) {
    if (const auto given = base::read_unsigned<std::uint64_t>(*text)) seconds = static_cast<double>(*given);
  }
  // Multiplied before the cast so that parts of a second survive: 0.25 gives 250 ms.
  budget.time = std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
  return budget;
}

Mutator::Mutator(std::vector<std::string> samples, std::vector<std::string> tokens, std::uint64_t seed)
    : samples_(std::move(samples)), tokens_(std::move(tokens)), random_(seed) {
  // Keeps samples_ from being empty, since pick_sample() indexes it without a test.
  if (samples_.empty()) samples_.emplace_back();
  tokens_.insert(tokens_.end(), kBoundaryNumbers.begin(), kBoundaryNumbers.end());
}

// A zero bound must not reach the modulo, and it uses up no draw. The plain modulo gives the same
// choices with every standard library, which std::uniform_int_distribution does not promise.
std::size_t Mutator::below(std::size_t bound) { return bound == 0 ? 0 : static_cast<std::size_t>(random_() % bound); }

std::string Mutator::next() { return mutate(pick_sample()); }

std::string Mutator::mutate(std::string input) {
  std::string head;
  if (head_separator_ && !one_in(8)) {
    const std::size_t end = input.find(*head_separator_);
    if (end != std::string::npos) {
      // The head keeps its separator: "POST /a\n{}" is split into "POST /a\n" and "{}".
      head = input.substr(0, end + 1);
      input.erase(0, end + 1);
    }
  }
  // A JSON text is mostly changed as a tree, so that the reader behind
  // its syntax check is reached; a byte damage may follow.
  std::optional<std::string> tree = one_in(4) ? std::nullopt : mutate_json(input);
  if (tree) input = std::move(*tree);
  // A text that is not JSON always comes here, so it still gets its one to four damages.
  if (!tree || one_in(8)) {
    for (int edits = 1 + static_cast<int>(below(4)); edits > 0; --edits) damage(input);
  }
  input.insert(0, head);
  // Done after the head is back, so the limit holds for the whole input; what is cut is the tail.
  if (input.size() > kMaxLength) input.resize(kMaxLength);
  return input;
}

std::optional<std::string> Mutator::mutate_json(std::string_view text) {
  // Values that a tree cannot hold are written in its text in place of
  // this string.
  static constexpr std::string_view kRaw = "\x01raw\x01";
  nlohmann::json tree = nlohmann::json::parse(text, nullptr, false);
  if (tree.is_discarded()) return std::nullopt;
  std::vector<std::string> raw;
  for (int edits = 1 + static_cast<int>(below(3)); edits > 0; --edits) {
    // Collected anew for each edit, because the edit before may have moved or freed nodes. The
    // root is among them, so the list is never empty.
    std::vector<nlohmann::json*> nodes;
    std::vector<nlohmann::json*> todo = {&tree};
    while (!todo.empty()) {
      nlohmann::json* node = todo.back();
      todo.pop_back();
      nodes.push_back(node);
      if (node->is_structured()) {
        for (auto& child : *node) todo.push_back(&child);
      }
    }
    nlohmann::json& node = *nodes[below(nodes.size())];
    // A copy, because the value may be the node itself, its parent or its child, and the
    // assignment below would change it while it is read.
    const nlohmann::json other = *nodes[below(nodes.size())];
    switch (below(7)) {
      case 0:
        // Only the mark goes into the tree; the real text waits in raw until the tree has been
        // written out.
        node = kRaw;
        raw.push_back(kBoundaryNumbers[below(kBoundaryNumbers.size())]);
        break;
      case 1: {
        const nlohmann::json kinds[] = {
            nullptr, true, false, 0, -1, "", "x", nlohmann::json::array(), nlohmann::json::object()};
        node = kinds[below(std::size(kinds))];
        break;
      }
      case 2: {
        const std::string pieces[] = {"a", "\xC3\xA9", "\xE2\x80\xAE", " ", "\n", "G0 X1\n", "$"};
        std::string long_text;
        // One time in eight up to 70,000 pieces of one to six bytes, which can pass kMaxLength and
        // then be cut by mutate().
        for (std::size_t n = 1 + below(one_in(8) ? 70'000 : 300), i = 0; i < n; ++i) long_text += pieces[below(7)];
        node = std::move(long_text);
        break;
      }
      case 3: {
        node = kRaw;
        // Either 100 to 199 levels or 1,000 to 20,999. An object level takes six bytes, so the
        // deepest is 125,995 bytes and fits in kMaxLength if little stands around it.
        const std::size_t depth = one_in(4) ? 1'000 + below(20'000) : 100 + below(100);
        const bool array = one_in(2);
        raw.push_back(array ? std::string(depth, '[') + std::string(depth, ']') : [&] {
          std::string deep;
          for (std::size_t i = 0; i < depth; ++i) deep += "{\"a\":";
          return deep + "0" + std::string(depth, '}');
        }());
        break;
      }
      case 4: {
        node = kRaw;
        // Lone surrogates have no UTF-8 form for the tree to hold, and dump() would replace the
        // bytes FF FE, so these are written raw.
        const std::string_view odd[] = {R"("\u0000")",  R"("\ud800")", R"("\udc00\ud800")",
                                        "\"\xFF\xFE\"", R"("a\"b")",   "\"\x7F\x01\""};
        raw.emplace_back(odd[below(std::size(odd))]);
        break;
      }
      case 5:  // drop a member or an element
        // A plain value or an empty container has nothing to drop, and the edit then changes
        // nothing.
        if (node.is_object() && !node.empty()) {
          auto it = node.begin();
          std::advance(it, static_cast<std::ptrdiff_t>(below(node.size())));
          node.erase(it.key());
        } else if (node.is_array() && !node.empty()) {
          node.erase(below(node.size()));
        }
        break;
      default:  // another value of the tree here, or added beside
        if (node.is_object() && one_in(2)) {
          const std::string keys[] = {"id", "name", "op", "args", "confirmation", "gcode", "x", "", "\xC3\xA9"};
          node[keys[below(std::size(keys))]] = other;
        } else if (node.is_array() && one_in(2)) {
          node.push_back(other);
        } else {
          node = other;
        }
    }
  }
  std::string out = tree.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::string quoted = nlohmann::json(kRaw).dump();
  std::size_t next = 0;
  // Texts are used in the order the marks appear in the output, not the order of the edits: if "y"
  // was marked first and "x" second, "x" is written first and gets raw[0]. A dropped mark leaves a
  // text unused; a copied one can outnumber the texts and stays as a string.
  for (std::size_t at = out.find(quoted); at != std::string::npos && next < raw.size(); at = out.find(quoted, at)) {
    out.replace(at, quoted.size(), raw[next]);
    // Steps over the inserted text so that it is not searched.
    at += raw[next++].size();
  }
  return out;
}

void Mutator::damage(std::string& input) {
  // May equal the length, so that insertions can also fall at the very end.
  const std::size_t at = below(input.size() + 1);
  switch (below(9)) {
    case 0:  // one bit
      if (!input.empty()) input[below(input.size())] ^= static_cast<char>(1u << below(8));
      break;
    case 1:  // a stray byte, often a control or a non-ASCII one
      input.insert(at, 1, static_cast<char>(one_in(2) ? random_() : "\0\r\n\t\x7f\x80\xc3\xff"[below(8)]));
      break;
    case 2: input.insert(at, tokens_[below(tokens_.size())]); break;
    case 3: input.erase(at, 1 + below(32)); break;
    case 4: input.resize(at); break;
    case 5: {  // a piece of another sample
      const std::string& other = pick_sample();
      const std::size_t from = below(other.size() + 1);
      input.insert(at, other, from, below(other.size() - from + 1));
      break;
    }
    case 6: {  // a piece repeated many times
      // At most 17, and possibly one more than what is left, which substr() cuts. At the end of
      // the input there is nothing to repeat, so a "9" is used.
      const std::size_t length = 1 + below(std::min<std::size_t>(input.size() - std::min(at, input.size()), 16) + 1);
      const std::string piece = at < input.size() ? input.substr(at, length) : std::string("9");
      std::string repeated;
      // Stops at half of kMaxLength: 17 bytes repeated 20,000 times would be 340,000.
      for (std::size_t n = 1 + below(one_in(4) ? 20'000 : 200); n > 0 && repeated.size() < kMaxLength / 2; --n) {
        repeated += piece;
      }
      input.insert(at, repeated);
      break;
    }
    case 7: {  // the number at or after `at` becomes a boundary one
      // In "X1.5 Y-2" a start at 5 finds the 2 and takes its minus along, so "-2" is replaced
      // whole. A start at 3 is already inside a number and replaces only the "5".
      std::size_t start = at;
      while (start < input.size() && !is_digit(input[start])) ++start;
      if (start == input.size()) break;
      std::size_t end = start;
      while (end < input.size() && (is_digit(input[end]) || input[end] == '.')) ++end;
      if (start > 0 && input[start - 1] == '-') --start;
      input.replace(start, end - start, kBoundaryNumbers[below(kBoundaryNumbers.size())]);
      break;
    }
    default: {  // two pieces swapped around a cut
      // "abcdef" cut at 2 becomes "cdefab"; a cut at either end changes nothing.
      const std::size_t cut = below(input.size() + 1);
      input = input.substr(cut) + input.substr(0, cut);
    }
  }
}

Rounds run(std::string_view door, const Budget& budget, Mutator& mutator, const Check& check, int max_rounds) {
  // The symbol is weak, so its address is null outside a sanitizer build and must be tested before
  // the call.
  if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(print_current);
  g_current.door = std::string(door);
  g_current.seed = budget.seed;

  Rounds rounds;
  if (const auto replay = environment("VEMRO_FUZZ_REPLAY")) {
    // One kept input, given to every door that runs.
    std::ifstream file{std::string(*replay), std::ios::binary};
    const std::string input((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    g_current.input = &input;
    rounds.failure = check(input);
    g_current.input = nullptr;
    if (!rounds.failure.empty()) rounds.failure = fmt::format("{}: {}", door, rounds.failure);
    // Counts as a full run, so that tests which ask for more rounds than samples also hold in a
    // replay.
    rounds.count = max_rounds;
    return rounds;
  }
  const auto stop = std::chrono::steady_clock::now() + budget.time;
  const auto& samples = mutator.samples();
  for (; rounds.count < max_rounds; ++rounds.count) {
    // The samples ignore the time limit, so even a budget of zero tries each one unless a failure
    // or max_rounds ends the loop. The clock is read only between rounds, and a slow check can
    // overrun it.
    const bool sample = rounds.count < static_cast<int>(samples.size());
    if (!sample && std::chrono::steady_clock::now() >= stop) break;
    const std::string input = sample ? samples[rounds.count] : mutator.next();
    g_current.round = rounds.count;
    g_current.input = &input;
    std::string failure = check(input);
    // Cleared before the input goes out of scope at the end of the round.
    g_current.input = nullptr;
    if (!failure.empty()) {
      // The file keeps the whole input, while the message shows only its first 400 bytes.
      const std::filesystem::path kept = keep_input(door, input);
      rounds.failure =
          fmt::format("{}: round {} of seed {} (VEMRO_FUZZ_SEED changes it): {}\ninput ({} bytes, kept in {}): {}",
                      door, rounds.count, budget.seed, failure, input.size(), kept.string(), printable(input));
      // Leaves before the count goes up, so the count is the index of the failing round.
      break;
    }
  }
  return rounds;
}

std::string printable(std::string_view bytes, std::size_t limit) {
  // Cut before escaping, so the limit counts input bytes and the text may be longer.
  std::string out = machine::testing::escaped(bytes.substr(0, limit));
  if (bytes.size() > limit) out += fmt::format("… ({} more bytes)", bytes.size() - limit);
  return out;
}

}  // namespace vemro::fuzz

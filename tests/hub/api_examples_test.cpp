// The examples of docs/api.md, run in the order the document gives them
// against a hub just started on the simulated machine: each answer must be
// the one printed under its command, status code included, so that the
// reference says what the hub answers.
//
// How the document writes an example, which is what this test reads:
// - A line of a ```sh block that begins with "$ " is a command: curl, alone
//   or piped into `grep -o 'pattern'`. The lines under it, up to the next
//   command or the end of the block, are what it prints.
// - The header arrays that commands expand ("${auth[@]}") are defined in sh
//   blocks as `name=(-H "Name: value" …)`, possibly over several lines; a
//   "$(cat …)" in a value is the kept pairing code. `$hub` is the API's root
//   on port 46590, which stands for the test hub's port.
// - Without -i, curl prints the body, and the answer must be a success
//   (2xx). With -i it prints the status line, the header lines (each line
//   shown must be one of them, "…" standing for the others), an empty line
//   and the body.
// - In what is printed, "…" stands for any text: lists cut short, and values
//   that change from run to run (times, paths, positions while moving).
// - A GET changes nothing, and what it shows may take a moment to come (a
//   homing cycle, a job that runs): it is asked again until its answer
//   matches, within a bound.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "hub/hub_process.hpp"
#include "hub/raw_client.hpp"

namespace vemro::hub {
namespace {

using namespace std::chrono_literals;
using testing::Headers;
using testing::Reply;
using testing::RunningHub;
using Clock = std::chrono::steady_clock;

constexpr const char* kReference = VEMRO_SOURCE_ROOT "/docs/api.md";
constexpr std::string_view kElided = "…";
constexpr std::string_view kHubVariable = "$hub";
constexpr std::string_view kHubRoot = "http://127.0.0.1:46590/hub/v1";

// One command of the document and what it prints there.
struct Example {
  int line = 0;
  std::string command;
  std::vector<std::string> printed;
};

struct Reference {
  std::map<std::string, std::vector<std::string>, std::less<>> header_arrays;  // name: the -H arguments
  std::vector<Example> examples;
};

// The words of a shell line, quotes taken away: enough shell for the
// document's commands.
std::vector<std::string> shell_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (const char c : line) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
      in_word = true;
    } else if (c == ' ') {
      if (in_word) words.push_back(std::exchange(word, {}));
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

// The -H arguments of an array definition's text ("name=(" … ")").
std::vector<std::string> header_arguments(std::string_view definition) {
  std::vector<std::string> headers;
  definition = definition.substr(0, definition.rfind(')'));
  const std::vector<std::string> words = shell_words(definition);
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "-H" || words[i].ends_with("(-H")) headers.push_back(words[++i]);
  }
  return headers;
}

Reference read_reference() {
  Reference reference;
  std::ifstream file(kReference);
  bool in_block = false;
  std::string array_name;
  std::string array_text;
  Example* open = nullptr;
  int number = 0;
  for (std::string line; std::getline(file, line);) {
    ++number;
    if (line.starts_with("```")) {
      in_block = !in_block && line == "```sh";
      open = nullptr;
      continue;
    }
    if (!in_block) continue;
    if (!array_name.empty() || std::regex_search(line, std::regex("^[a-z_]+=\\("))) {
      if (array_name.empty()) array_name = line.substr(0, line.find('='));
      array_text += line + " ";
      if (line.ends_with(')')) {
        reference.header_arrays[array_name] = header_arguments(array_text);
        array_name.clear();
        array_text.clear();
      }
      continue;
    }
    if (line.starts_with("$ ")) {
      reference.examples.push_back(Example{number, line.substr(2), {}});
      open = &reference.examples.back();
    } else if (open != nullptr) {
      open->printed.push_back(line);
    }
  }
  return reference;
}

// Whether the text is what the document shows, "…" standing for any text.
bool shows(std::string_view text, std::string_view shown) {
  std::vector<std::string_view> pieces;
  for (std::size_t at; (at = shown.find(kElided)) != std::string_view::npos;) {
    pieces.push_back(shown.substr(0, at));
    shown.remove_prefix(at + kElided.size());
  }
  if (pieces.empty()) return text == shown;
  pieces.push_back(shown);
  if (!text.starts_with(pieces.front()) || !text.ends_with(pieces.back()) ||
      text.size() < pieces.front().size() + pieces.back().size()) {
    return false;
  }
  std::string_view middle =
      text.substr(pieces.front().size(), text.size() - pieces.front().size() - pieces.back().size());
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    const std::size_t at = middle.find(pieces[i]);
    if (at == std::string_view::npos) return false;
    middle.remove_prefix(at + pieces[i].size());
  }
  return true;
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  if (text.empty()) return lines;
  for (std::size_t at; (at = text.find('\n')) != std::string_view::npos;) {
    std::string_view line = text.substr(0, at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    text.remove_prefix(at + 1);
  }
  if (!text.empty()) lines.emplace_back(text);
  return lines;
}

// A command of the document as the test sends it.
struct Request {
  std::string method = "GET";
  std::string target;
  Headers headers;
  std::string body;
  bool head_shown = false;         // curl -i
  std::optional<std::regex> grep;  // | grep -o 'pattern'
};

// "Name: value" as a header.
std::pair<std::string, std::string> header_of(std::string_view text) {
  const std::size_t colon = text.find(':');
  std::string_view value = text.substr(colon + 1);
  while (value.starts_with(' ')) value.remove_prefix(1);
  return {std::string(text.substr(0, colon)), std::string(value)};
}

// The request of a command, or why the test cannot read it.
std::variant<Request, std::string> request_of(const Reference& reference, const std::string& command,
                                              const std::string& code) {
  std::vector<std::string> words = shell_words(command);
  if (words.empty() || words.front() != "curl") return "not a curl command";
  Request request;
  bool method_given = false;
  std::size_t i = 1;
  const auto value = [&](std::string& into) {
    if (i + 1 >= words.size()) return false;
    into = words[++i];
    return true;
  };
  for (; i < words.size(); ++i) {
    std::string word = words[i];
    if (word.starts_with(kHubVariable)) word = std::string(kHubRoot) + word.substr(kHubVariable.size());
    if (word == "-s") continue;
    if (word == "-si" || word == "-is" || word == "-i") {
      request.head_shown = true;
    } else if (word == "-X") {
      if (!value(request.method)) return "-X without a method";
      method_given = true;
    } else if (word == "-d") {
      if (!value(request.body)) return "-d without a body";
      if (!method_given) request.method = "POST";
    } else if (word == "-H") {
      std::string header;
      if (!value(header)) return "-H without a header";
      request.headers.push_back(header_of(header));
    } else if (word.starts_with("${") && word.ends_with("[@]}")) {
      const auto array = reference.header_arrays.find(word.substr(2, word.size() - 6));
      if (array == reference.header_arrays.end()) return "no array " + word;
      for (const std::string& header : array->second) {
        request.headers.push_back(header_of(std::regex_replace(header, std::regex(R"(\$\(cat [^)]*\))"), code)));
      }
    } else if (word.starts_with("http://")) {
      request.target = word.substr(word.find('/', 7));
    } else if (word == "|") {
      if (i + 4 != words.size() || words[i + 1] != "grep" || words[i + 2] != "-o") {
        return "a pipe into other than grep -o";
      }
      request.grep.emplace(words[i + 3], std::regex::basic);
      break;
    } else {
      return "an argument this test does not read: " + word;
    }
  }
  if (request.target.empty()) return "no address";
  return request;
}

// What curl prints for the answer, as the command asks.
std::vector<std::string> printed(const Request& request, const Reply& reply) {
  if (request.grep) {
    std::vector<std::string> found;
    for (auto it = std::sregex_iterator(reply.body.begin(), reply.body.end(), *request.grep);
         it != std::sregex_iterator(); ++it) {
      found.push_back(it->str());
    }
    return found;
  }
  std::vector<std::string> lines;
  if (request.head_shown) {
    lines = lines_of(reply.head);
    lines.emplace_back();
  }
  for (std::string& line : lines_of(reply.body)) lines.push_back(std::move(line));
  return lines;
}

// Whether what curl printed is what the document shows; the headers shown
// may be any of those printed, in their order.
bool printed_as_shown(const Request& request, const Reply& reply, const std::vector<std::string>& shown) {
  if (!request.head_shown && (reply.status < 200 || reply.status > 299)) return false;
  const std::vector<std::string> got = printed(request, reply);
  std::size_t g = 0;
  std::size_t s = 0;
  if (request.head_shown) {
    if (shown.empty() || got.empty() || !shows(got[0], shown[0])) return false;
    g = s = 1;
    for (; s < shown.size() && !shown[s].empty(); ++s) {
      if (shown[s] == kElided) continue;
      while (g < got.size() && !got[g].empty() && !shows(got[g], shown[s])) ++g;
      if (g == got.size() || got[g].empty()) return false;
      ++g;
    }
    while (g < got.size() && !got[g].empty()) ++g;
  }
  if (got.size() - g != shown.size() - s) return false;
  for (; s < shown.size(); ++s, ++g) {
    if (!shows(got[g], shown[s])) return false;
  }
  return true;
}

std::string joined_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += "\n  " + line;
  return text;
}

TEST(ApiExamples, AnswerAsTheReferenceShows) {
  const Reference reference = read_reference();
  ASSERT_FALSE(reference.examples.empty()) << kReference << " has no examples";

  RunningHub hub({"--vitesse-virtuelle", "20"}, testing::kEnglish);
  ASSERT_TRUE(hub.started());
  bool failed = false;
  for (const Example& example : reference.examples) {
    const auto parsed = request_of(reference, example.command, hub.kept_code());
    if (const auto* problem = std::get_if<std::string>(&parsed)) {
      ADD_FAILURE() << "docs/api.md:" << example.line << ": " << *problem << "\n  $ " << example.command;
      failed = true;
      continue;
    }
    const Request& request = std::get<Request>(parsed);
    const std::string text = testing::request_text(request.method, request.target, request.headers, request.body);
    // After a first failure the state differs from the document's: the
    // rest are asked once each, to show what else differs, without waits.
    const auto limit = Clock::now() + (request.method == "GET" && !failed ? 20s : 0s);
    Reply reply = testing::round_trip(hub.port(), text);
    while (!printed_as_shown(request, reply, example.printed) && Clock::now() < limit) {
      std::this_thread::sleep_for(50ms);
      reply = testing::round_trip(hub.port(), text);
    }
    if (!printed_as_shown(request, reply, example.printed)) {
      ADD_FAILURE() << "docs/api.md:" << example.line << ": $ " << example.command
                    << "\nshown:" << joined_lines(example.printed) << "\nanswered " << reply.status << ":"
                    << joined_lines(printed(request, reply));
      failed = true;
    }
  }
}

}  // namespace
}  // namespace vemro::hub

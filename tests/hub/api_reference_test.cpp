// docs/api.md, the reference that front-end writers work from, lists every
// command that the hub reads and every route that it answers: its lists
// must be the tables the code runs, so that neither drifts from the other.
//
// In the document, a command is a row of a table of the "Commands" section
// whose first heading cell is "Command", the row's first cell the name in
// backticks; a route is a row of a table of the "Routes" section whose
// first heading cell is "Method", the row's first three cells the method,
// the path and whether it asks for the pairing code ("yes" or "no"), each
// in backticks.

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "hub/router.hpp"
#include "protocol/machine_command.hpp"

namespace vemro::hub {
namespace {

constexpr const char* kReference = VEMRO_SOURCE_ROOT "/docs/api.md";

using Row = std::vector<std::string>;

// The cells of a table line, trimmed.
Row cells_of(const std::string& line) {
  Row cells;
  std::stringstream stream(line.substr(1));
  for (std::string cell; std::getline(stream, cell, '|');) {
    const auto first = cell.find_first_not_of(' ');
    const auto last = cell.find_last_not_of(' ');
    cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
  }
  return cells;
}

// The rows of the tables whose first heading cell is `heading`, in the
// document's section under the "## " heading `title`.
std::vector<Row> table_rows(const std::string& title, const std::string& heading) {
  std::ifstream file(kReference);
  std::vector<Row> rows;
  bool inside = false;
  std::size_t table_line = 0;  // 0: not in a table
  bool wanted = false;
  for (std::string line; std::getline(file, line);) {
    if (line.starts_with("## ")) inside = line == "## " + title;
    if (!inside || !line.starts_with('|')) {
      table_line = 0;
      continue;
    }
    const Row cells = cells_of(line);
    if (++table_line == 1) wanted = !cells.empty() && cells.front() == heading;
    if (wanted && table_line > 2) rows.push_back(cells);
  }
  return rows;
}

// A cell that holds one name in backticks: the name, else "".
std::string quoted(const std::string& cell) {
  if (cell.size() < 3 || cell.front() != '`' || cell.back() != '`') return "";
  const std::string name = cell.substr(1, cell.size() - 2);
  return name.find('`') == std::string::npos ? name : "";
}

// Each name once; a name written twice is a fault of its own.
template <class T>
std::set<T> without_repeats(const std::vector<T>& items, std::vector<T>& repeated) {
  std::set<T> unique;
  for (const T& item : items) {
    if (!unique.insert(item).second) repeated.push_back(item);
  }
  return unique;
}

template <class T>
std::vector<T> missing_from(const std::set<T>& all, const std::set<T>& part) {
  std::vector<T> missing;
  for (const T& item : all) {
    if (!part.contains(item)) missing.push_back(item);
  }
  return missing;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += " " + name;
  return text;
}

TEST(ApiReference, ListsEveryCommandOfTheActionTable) {
  std::vector<std::string> documented;
  for (const Row& row : table_rows("Commands", "Command")) {
    documented.push_back(quoted(row.front()));
    EXPECT_NE(documented.back(), "") << "a command row without its name in backticks: " << row.front();
  }
  ASSERT_FALSE(documented.empty()) << kReference << " has no command table under \"## Commands\"";

  std::vector<std::string> actions;
  for (const std::string_view name : vue::action_names()) actions.emplace_back(name);
  std::vector<std::string> repeated;
  const std::set<std::string> in_code = without_repeats(actions, repeated);
  const std::set<std::string> in_document = without_repeats(documented, repeated);
  EXPECT_EQ(joined(missing_from(in_code, in_document)), "") << "commands without their entry in " << kReference;
  EXPECT_EQ(joined(missing_from(in_document, in_code)), "") << "entries of " << kReference << " that no command has";
  EXPECT_EQ(joined(repeated), "") << "commands listed twice";
}

TEST(ApiReference, ListsEveryRouteOfTheRouter) {
  using Route = std::tuple<std::string, std::string, std::string>;  // method, path, pairing
  std::vector<Route> documented;
  for (const Row& row : table_rows("Routes", "Method")) {
    if (row.size() < 3 || quoted(row[0]).empty() || quoted(row[1]).empty() || quoted(row[2]).empty()) {
      ADD_FAILURE() << "a route row without its method, path and pairing in backticks: " << joined(row);
      continue;
    }
    documented.emplace_back(quoted(row[0]), quoted(row[1]), quoted(row[2]));
  }
  ASSERT_FALSE(documented.empty()) << kReference << " has no route table under \"## Routes\"";

  std::vector<Route> routes;
  for (const service::ApiRoute& route : service::api_routes()) {
    routes.emplace_back(std::string(route.method), std::string(route.path), route.paired ? "yes" : "no");
  }
  std::vector<Route> repeated;
  const std::set<Route> in_code = without_repeats(routes, repeated);
  const std::set<Route> in_document = without_repeats(documented, repeated);
  const auto shown = [](const std::vector<Route>& list) {
    std::vector<std::string> names;
    for (const auto& [method, path, paired] : list) names.push_back(method + " " + path + " (pairing: " + paired + ")");
    return joined(names);
  };
  EXPECT_EQ(shown(missing_from(in_code, in_document)), "") << "routes without their entry in " << kReference;
  EXPECT_EQ(shown(missing_from(in_document, in_code)), "") << "entries of " << kReference << " that no route has";
  EXPECT_EQ(shown(repeated), "") << "routes listed twice";
}

}  // namespace
}  // namespace vemro::hub

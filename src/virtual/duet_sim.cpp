/*
 * Turns HTTP requests into queued G-code, and simulated time into progress. A request passes the
 * session check and is then routed; rr_gcode fills the queue, and pump hands its lines, or those
 * of the running file, to execute_gcode until something has to be waited for. The run functions
 * alternate between pumping, advancing the core and collecting its output, because many waits end
 * only once the core has moved on. Replies gather in one text that the sessions share. Sessions
 * and replies age by client_time(), jobs and restarts by simulated milliseconds.
 */
#include "virtual/duet_sim.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "i18n/trim.hpp"
#include "net/http_request.hpp"

namespace vemro::virt {

namespace {

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kPlain = "text/plain";
constexpr std::string_view kFileDate = "2026-10-29T10:00:00";
constexpr std::string_view kGcodesFolder = "0:/gcodes/";
constexpr int kMaxRestPasses = 100'000;

DuetSimAnswer plain_answer(std::uint16_t status, std::string_view body) {
  return DuetSimAnswer{status, kPlain, std::string(body)};
}

json::Value err_answer(int err) { return json::Value{{"err", err}}; }

// Wraps the path in a request so that the HTTP parser can read it; a missing parameter and an
// empty one look the same to the caller.
std::string query(std::string_view path, std::string_view key) {
  net::HttpRequest request;
  request.target = std::string(path);
  return net::http::query_param(request, key).value_or("");
}

// The first word of a line, in ASCII upper case.
std::string first_word_upper(std::string_view line) {
  line = i18n::trim(line);
  // With no blank in the line, end is npos and the whole line is the word: "m400" gives "M400",
  // and "m292 P0" gives "M292".
  const auto end = line.find_first_of(" \t");
  std::string word(line.substr(0, end));
  for (char& c : word) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return word;
}

// Compares the whole word, so "M250" does not pass for "M25"; the word must already be in upper
// case.
bool immediate_code(std::string_view word) {
  constexpr std::string_view kImmediate[] = {"M0",   "M1",   "M24",  "M25",  "M37",  "M112",
                                             "M115", "M220", "M226", "M292", "M586", "M999"};
  return std::ranges::find(kImmediate, word) != std::end(kImmediate);
}

// Lines that a rr_gcode value holds: split at LF, a CR before the LF
// dropped, trimmed; empty ones left out.
std::vector<std::string> command_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    // On the last piece end is npos and the piece runs to the end of the text. "G28\r\n\n M114"
    // gives two lines, "G28" and "M114".
    std::string_view piece = text.substr(0, end);
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    piece = i18n::trim(piece);
    if (!piece.empty()) lines.emplace_back(piece);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

double rounded_seconds(double seconds) { return std::round(seconds); }

// A float that is not finite is written as null.
json::Value float_value(double value) { return std::isfinite(value) ? json::Value(value) : json::Value(nullptr); }

}  // namespace

DuetSim::DuetSim(std::string board_password) : password(std::move(board_password)) {}

// "/part.nc" and "part.nc" both become "0:/gcodes/part.nc", so either spelling reaches the same
// entry in files and simulated_times.
std::string DuetSim::board_path(std::string_view name) {
  if (name.size() >= 3 && name.starts_with("0:/")) return std::string(name);
  while (name.starts_with('/')) name.remove_prefix(1);
  return std::string(kGcodesFolder) + std::string(name);
}

bool DuetSim::is_gcodes_file(std::string_view path) { return path.starts_with(kGcodesFolder); }

DuetSimAnswer DuetSim::json_answer(const json::Value& value) {
  return DuetSimAnswer{200, kJson, json::to_compact(value)};
}

void DuetSim::append_reply(std::string_view text) {
  if (!reply_text.empty() && reply_text.back() != '\n') reply_text.push_back('\n');
  reply_text.append(text);
  reply_text.push_back('\n');
  reply_fetches = 0;
  reply_time_ms = client_time();
  ++reply_seq;
}

std::size_t DuetSim::command_buffer_free() const {
  // A ring buffer: one byte always stays free.
  std::size_t used = 1;
  // Each line costs one byte beyond its text, as in the check in route. An empty queue leaves 255
  // bytes free; with only "G28" waiting, 251.
  for (const std::string& line : queue) used += line.size() + 1;
  // The cap keeps the unsigned subtraction from wrapping should the queue hold more than the
  // buffer's size.
  return kCommandBuffer - std::min(used, kCommandBuffer);
}

void DuetSim::drop_idle_sessions() {
  std::erase_if(sessions,
                [&](const DuetSession& s) { return client_time() - s.last_request_ms > kSessionTimeoutMs; });
}

// A key other than 0 is matched alone, whatever the address; no key, or 0, looks for the session
// of that address. The pointer returned leads into sessions and holds only until that vector
// changes.
DuetSession* DuetSim::session_of(std::optional<std::uint64_t> key, std::string_view client) {
  const auto found = std::ranges::find_if(sessions, [&](const DuetSession& s) {
    return key && *key != 0 ? s.key == *key : s.key == 0 && s.client == client;
  });
  if (found != sessions.end()) return &*found;
  // Without a password the board logs the address in.
  if (!password.empty() || sessions.size() >= kMaxSessions) return nullptr;
  sessions.push_back({0, std::string(client), client_time()});
  return &sessions.back();
}

std::optional<DuetSimAnswer> DuetSim::connect(std::string_view path, std::string_view client) {
  if (!password.empty() && query(path, "password") != password) return json_answer(err_answer(1));
  // A key only for a client that asks for one; otherwise its address is
  // its session, and a second login from it is the same session.
  const bool keyed = query(path, "sessionKey") == "yes";
  const auto by_address =
      std::ranges::find_if(sessions, [&](const DuetSession& s) { return s.key == 0 && s.client == client; });
  std::uint64_t key = 0;
  // A repeated login by address only refreshes its session, so it succeeds even with every place
  // taken; a keyed login takes a new place each time.
  if (!keyed && by_address != sessions.end()) {
    by_address->last_request_ms = client_time();
  } else {
    if (sessions.size() >= kMaxSessions) return json_answer(err_answer(2));
    // Incremented before use, so the first key is 4001. Key 0 stays reserved for sessions known by
    // address.
    if (keyed) key = ++session_counter;
    sessions.push_back({key, std::string(client), client_time()});
  }
  return json_answer(json::Value{{"apiLevel", 2},
                                 {"boardType", kBoardType},
                                 {"err", 0},
                                 {"sessionKey", key},
                                 {"sessionTimeout", static_cast<std::uint64_t>(kSessionTimeoutMs)}});
}

std::optional<DuetSimAnswer> DuetSim::handle_http(CncSim& core, std::string_view method, std::string_view path,
                                                  std::optional<std::uint64_t> session_key, std::string_view body,
                                                  std::string_view client) {
  if (restart_ms > 0) return std::nullopt;
  // Comes before the login, so that the places of expired sessions are free for a new client.
  drop_idle_sessions();
  const std::string_view route_name = path.substr(0, path.find('?'));
  if (route_name == "/rr_connect") return connect(path, client);
  DuetSession* session = session_of(session_key, client);
  if (session == nullptr) return plain_answer(401, "Unauthorized");
  session->last_request_ms = client_time();
  if (route_name == "/rr_disconnect") {
    // Compares addresses in the vector, not keys or clients, so exactly the asking session goes;
    // the pointer must not be used after this.
    std::erase_if(sessions, [&](const DuetSession& s) { return &s == session; });
    return json_answer(err_answer(0));
  }
  return route(core, route_name, method, path, body);
}

std::optional<DuetSimAnswer> DuetSim::route(CncSim& core, std::string_view route_name, std::string_view method,
                                            std::string_view path, std::string_view body) {
  if (route_name == "/rr_gcode") {
    std::vector<std::string> lines = command_lines(query(path, "gcode"));
    std::size_t needed = 0;
    // Counted as in command_buffer_free: "G28\nM114" needs 4 + 5 = 9 bytes.
    for (const std::string& line : lines) needed += line.size() + 1;
    // The whole code or nothing: an emergency stop too acts only once its
    // text is in.
    if (needed > command_buffer_free()) return json_answer(err_answer(1));
    for (std::string& line : lines) queue.push_back(std::move(line));
    // Pumped before answering, so "buff" tells the room left once everything that can run now has
    // left the queue.
    pump(core);
    return json_answer(json::Value{{"buff", command_buffer_free()}});
  }
  if (route_name == "/rr_reply") {
    if (client_time() - reply_time_ms > kReplyTimeoutMs) reply_text.clear();
    // Copied first, because the fetch that reaches the session count clears the very text it
    // answers with. With two sessions the first fetch leaves it and the second clears it.
    std::string text = reply_text;
    // Kept until as many fetches as there are sessions, whoever made them.
    if (++reply_fetches >= sessions.size()) reply_text.clear();
    return plain_answer(200, text);
  }
  if (route_name == "/rr_model") {
    const std::string key = query(path, "key");
    return json_answer(json::Value{{"flags", query(path, "flags")}, {"key", key}, {"result", object_model(core, key)}});
  }
  if (route_name == "/rr_upload" && method == "POST") {
    const std::string file = board_path(query(path, "name"));
    files[file] = std::string(body);
    // A time stored under this name belongs to the content just replaced.
    simulated_times.erase(file);
    return json_answer(err_answer(0));
  }
  if (route_name == "/rr_fileinfo") {
    const std::string file = board_path(query(path, "name"));
    const auto found = files.find(file);
    if (found == files.end()) return json_answer(err_answer(1));
    json::Value info{{"err", 0}, {"lastModified", kFileDate}, {"size", found->second.size()}};
    if (const auto time = simulated_times.find(file); time != simulated_times.end()) {
      info["simulatedTime"] = float_value(rounded_seconds(time->second));
    }
    return json_answer(info);
  }
  if (route_name == "/rr_filelist") {
    json::Value entries = json::Value::array();
    for (const auto& [file, content] : files) {
      // An upload to another "0:/" folder is stored too, but not listed. Names go out without the
      // folder: "0:/gcodes/part.nc" as "part.nc".
      if (!is_gcodes_file(file)) continue;
      entries.push_back(
          {{"date", kFileDate}, {"name", file.substr(kGcodesFolder.size())}, {"size", content.size()}, {"type", "f"}});
    }
    return json_answer(json::Value{{"dir", "0:/gcodes"}, {"files", entries}, {"first", 0}, {"next", 0}});
  }
  return plain_answer(404, "Not found");
}

// Each turn does one thing, in a fixed order: immediate code, pending wait, queued command, file
// line. It then looks again from the top, since the line just run may have started a wait or
// paused the job.
void DuetSim::pump(CncSim& core) {
  while (true) {
    // Immediate codes run at once wherever they stand in the queue: an M292
    // queued behind a command that a blocking message box holds back must
    // still reach the box.
    const auto immediate =
        std::ranges::find_if(queue, [](const std::string& line) { return immediate_code(first_word_upper(line)); });
    if (immediate != queue.end()) {
      // Taken out before it runs, or the next search would find the same line again.
      const std::string line = std::move(*immediate);
      queue.erase(immediate);
      execute_gcode(core, line, false);
      continue;
    }
    if (pending) {
      // The first homing step waits for earlier moves to finish. The return lets the core run,
      // without which it could not answer the step.
      if (pending->homing_waits() && core_at_rest(core)) {
        pending->homing_started = true;
        core.input(pending->homing_steps.front() + "\n");
        pending->homing_steps.pop_front();
        return;
      }
      // Only a WaitIdle ends here. A forwarded line, a homing under way or a message box goes on
      // holding back the queue and the file until it is ended outside this loop.
      if (pending->kind != DuetPending::Kind::WaitIdle || !core_at_rest(core)) return;
      end_pending();
      continue;
    }
    if (!queue.empty()) {
      const std::string line = std::move(queue.front());
      queue.pop_front();
      execute_gcode(core, line, false);
      continue;
    }
    // Reached only with an empty queue, so clients' commands go ahead of file lines.
    if (!job_path || paused || pausing || halted) return;
    if (job_next_line >= job_lines.size()) {
      // Having read the last line does not end the job: job_path stays set until the core has come
      // to rest.
      if (!core_at_rest(core)) return;
      last_file_name = std::move(*job_path);
      job_path.reset();
      return;
    }
    const std::string line = job_lines[job_next_line].text;
    // Moved on before the line runs, so that a line which acts on the job finds the position
    // already past itself.
    ++job_next_line;
    execute_gcode(core, line, true);
  }
}

void DuetSim::run_for(CncSim& core, double ms) {
  if (std::isinf(ms) && ms > 0) {
    run_to_rest(core);
  } else {
    // NaN has to become 0 here: it would pass through the max and min in run_slices and spoil
    // up_time_ms for good.
    run_slices(core, std::isnan(ms) ? 0 : ms);
  }
}

void DuetSim::run_slices(CncSim& core, double ms) {
  double left = std::max(ms, 0.0);
  // The body runs once even for 0 ms, so queued commands and core output are still handled. 12 ms
  // run as slices of 5, 5 and 2.
  do {
    const double slice = std::min(left, kSliceMs);
    up_time_ms += slice;
    if (restart_ms > 0) restart_ms = std::max(restart_ms - slice, 0.0);
    pump(core);
    core.run_for(slice);
    collect_core_output(core);
    // Tested after the pump, so a slice in which pump ended the file is not counted. Time still
    // counts while pausing, until paused is set.
    if (job_path && !paused) job_ms += slice;
    left -= slice;
  } while (left > 1e-9);
  // The last slice's output may have ended a wait; without this pump the next command would stay
  // put until a later call.
  pump(core);
}

void DuetSim::run_to_rest(CncSim& core) {
  // This function counts no simulated time, so a restart would not run down by itself.
  restart_ms = 0;
  // What counts as progress between passes. homing_waits is part of it because sending the first
  // homing step changes neither the queue's size nor whether something is pending.
  struct Mark {
    std::size_t queued;
    bool pending;
    bool homing_waits;
    bool running;
    std::size_t next_line;
    std::uint64_t executed;
    bool operator==(const Mark&) const = default;
  };
  const auto mark = [&] {
    return Mark{queue.size(),         pending.has_value(),          pending && pending->homing_waits(),
                job_path.has_value(), job_path ? job_next_line : 0, core.lines_executed};
  };
  Mark before = mark();
  // The limit ends a run whose state keeps changing from pass to pass.
  for (int pass = 0; pass < kMaxRestPasses; ++pass) {
    pump(core);
    core.run_for(std::numeric_limits<double>::infinity());
    collect_core_output(core);
    pump(core);
    const Mark after = mark();
    // A full pass changed nothing. That need not mean an empty queue: commands held behind a
    // message box that awaits M292 end the run here too.
    if (after == before) return;
    before = after;
  }
}

}  // namespace vemro::virt

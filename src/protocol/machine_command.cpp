/*
 * Turns a client's action name and JSON arguments into a typed machine command, or into the text
 * of the first refusal. from_json finds the name's row in kActions and hands its reader an Args,
 * which fetches the values one by one and remembers the first failure; done() then yields the
 * command or that failure. Readers may carry on after a failure, since the defaults they get do
 * not leave in a command. confirmation() and action_name() go the other way, from a parsed command
 * to its number or name, and the latter relies on the table keeping the variant's order.
 */
#include "protocol/machine_command.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/ascii_case.hpp"
#include "base/utf8.hpp"
#include "i18n/text.hpp"
#include "machine/commands_accessories.hpp"
#include "machine/confirm.hpp"
#include "machine/job_control.hpp"
#include "protocol/command_args.hpp"

namespace vemro::vue {

namespace {

using Value = nlohmann::json;

// Reads a command's arguments in the order of its row. The first refusal is
// kept and every later read gives a default without looking at anything, so
// that a row reads as one braced list (evaluated left to right).
class Args {
 public:
  // Keeps a reference, so the arguments must outlive the reader; from_json needs both for one call
  // only.
  explicit Args(const Value& arguments) : value_(arguments) {}

  const Value& value() const { return value_; }

  // Takes a callable that returns an expected and unwraps it: the value on success, otherwise T{}
  // with the error stored. T must be default-constructible. What is read after a refusal is a
  // placeholder, so a further check on it belongs inside another get(), which skips it.
  template <class F>
  auto get(F&& read) -> typename std::invoke_result_t<F>::value_type {
    using T = typename std::invoke_result_t<F>::value_type;
    if (error_) return T{};
    auto result = read();
    if (!result) {
      error_ = std::move(result.error());
      return T{};
    }
    return std::move(*result);
  }

  double number(std::string_view key) {
    return get([&] { return arg_number(value_, key); });
  }
  // Numbers that a machine must be able to use, within `range`.
  double number(std::string_view key, const NumberRange& range) {
    return get([&] { return arg_number_in(value_, key, range); });
  }
  std::optional<double> optional_number(std::string_view key, const NumberRange& range) {
    return get([&] { return arg_optional_number_in(value_, key, range); });
  }
  // The fallback is not checked against the range. It also comes back after an earlier refusal,
  // when optional_number yields nothing.
  double number_or(std::string_view key, double fallback, const NumberRange& range) {
    return optional_number(key, range).value_or(fallback);
  }
  // An optional number taken only when above 0, within `range` (0 or below
  // asks for the default; a feed above 0 that the line would write as 0 is
  // refused all the same).
  std::optional<double> positive(std::string_view key, const NumberRange& range) {
    // Only the top is checked first, since the whole range could refuse a 0 that asks for the
    // default. A feed of -5 passes here, the next test turns it into none, and go_to_position then
    // takes 300.
    const auto number = optional_number(key, range.top_only());
    if (!number || !(*number > 0)) return std::nullopt;
    return get([&] { return check_range(key, *number, range); });
  }
  std::uint64_t unsigned_(std::string_view key) {
    return get([&] { return arg_unsigned(value_, key); });
  }
  std::string text(std::string_view key) {
    return get([&] { return arg_text(value_, key); });
  }
  std::optional<std::string> optional_text(std::string_view key) {
    return get([&] { return arg_optional_text(value_, key); });
  }
  // Stores no refusal of its own; once another value was refused, the flag reads false.
  bool flag(std::string_view key) { return !error_ && arg_flag(value_, key); }
  // A value that `read` takes from its whole value; absent is refused.
  template <class F>
  auto record(std::string_view key, F&& read) {
    const Value* found = find_arg(value_, key);
    return get([&]() -> decltype(read(value_)) {
      if (found == nullptr) return std::unexpected(missing_or_invalid(key));
      return read(*found);
    });
  }
  // A value of enumeration E, by its name.
  template <class E>
  E name(std::string_view key) {
    // A text that cannot be read keeps the refusal arg_text made; one that names no value of E is
    // refused under the same key.
    return get([&]() -> Read<E> {
      auto text = arg_text(value_, key);
      if (!text) return std::unexpected(std::move(text.error()));
      const auto value = from_name<E>(*text);
      if (!value) return std::unexpected(missing_or_invalid(key));
      return *value;
    });
  }
  // A refusal of the value being read, under `key`.
  void refuse(std::string_view key) {
    if (!error_) error_ = missing_or_invalid(key);
  }

  template <class C>
  std::expected<MachineCommand, std::string> done(C command) {
    // The error is moved out, so done() has to be the last call on an Args.
    if (error_) return std::unexpected(std::move(*error_));
    return MachineCommand{std::move(command)};
  }

 private:
  const Value& value_;
  std::optional<std::string> error_;
};

using Reader = std::expected<MachineCommand, std::string> (*)(Args&);

// --- The rows whose reading has a rule of its own.

std::expected<MachineCommand, std::string> read_home(Args& a) {
  const Value* axis = find_arg(a.value(), "axis");
  // A missing axis, or one that is not a string, means plain Home. A string has to be one letter
  // of x, y or z in either case: "Y" gives axis 1, while "xy" and an empty text are refused.
  if (axis == nullptr || !axis->is_string()) return a.done(cmd::Home{});
  const std::string& text = axis->get_ref<const std::string&>();
  static constexpr std::string_view kAxes = "xyz";
  if (text.size() != 1) return std::unexpected(missing_or_invalid("axis"));
  const auto at = kAxes.find(base::ascii_lower(text[0]));
  if (at == std::string_view::npos) return std::unexpected(missing_or_invalid("axis"));
  return a.done(cmd::HomeAxis{static_cast<std::uint8_t>(at)});
}

std::uint8_t jog_axis(Args& a) {
  const auto axis = a.unsigned_("axis");
  // The cast below would turn 258 into 2 in eight bits; the refusal keeps done() from giving out a
  // command with that axis.
  if (axis > 2) a.refuse("axis");
  return static_cast<std::uint8_t>(axis);
}

std::optional<double> slow_feed(Args& a) {
  const Value* value = find_arg(a.value(), "slow_feed");
  // Null and absent differ: an explicit null gives no slow feed, while leaving the key out gives
  // 25.
  if (value != nullptr && value->is_null()) return std::nullopt;
  return a.number_or("slow_feed", 25, kFeed);
}

PauseMode pause_mode(Args& a) {
  // The retract flag wins: with both flags set the mode is FinishAndRaise, and stop_spindle is not
  // read.
  if (a.flag("retract")) return PauseMode::FinishAndRaise;
  return a.flag("stop_spindle") ? PauseMode::HoldSpindleOff : PauseMode::Hold;
}

double speed(Args& a) {
  const double speed = a.number("speed");
  // The check runs inside get() so that the placeholder 0 left by a failed read is not judged and
  // the first refusal stands.
  return a.get([&] { return check_speed(speed); });
}

std::uint64_t trace_from(const Value& arguments) {
  // Refuses nothing: a value that is missing, negative, fractional or not a number reads as 0.
  const Value* from = find_arg(arguments, "from");
  return from != nullptr && from->is_number_unsigned() ? from->get<std::uint64_t>() : 0;
}

std::string screened_line(Args& a) {
  std::string line = a.text("line");
  // The command carries the text that screen_console_line returns, not the one the client sent.
  return a.get([&] { return screen_console_line(std::move(line)); });
}

std::uint32_t resume_line(Args& a) {
  const auto line = a.unsigned_("line");
  // In 32 bits 4294967296 would become 0, so a number above the type's top is refused rather than
  // cut.
  if (line > std::numeric_limits<std::uint32_t>::max()) a.refuse("line");
  return static_cast<std::uint32_t>(line);
}

JobKind job_kind(Args& a) {
  const Value* kind = find_arg(a.value(), "kind");
  // Any value that is not a string counts like a missing key and means an ordinary job. A string
  // that names no kind is refused.
  if (kind == nullptr || !kind->is_string()) return JobKind::job;
  return a.name<JobKind>("kind");
}

// How much of an unknown command's name its refusal repeats.
constexpr std::size_t kShownNameCharacters = 64;

// Every key that the reading below looks at.
constexpr std::string_view kStartJobKeys[] = {"file",    "gcode",    "confirmation",  "kind",
                                              "tools",   "executed", "material_top",  "estimate",
                                              "heights", "resume",   "project_zones", "zone_tool_diameter"};

StartJobRequest start_job_request(Args& a) {
  const Value& v = a.value();
  // The braces fix the order of the reads, so of several bad values the one whose member comes
  // first here is reported, whatever order the client sent. A new member needs its key in
  // kStartJobKeys too, which start_job_keys() gives out.
  return StartJobRequest{
      .file = a.get([&] { return arg_job_name(v); }),
      .gcode = a.text("gcode"),
      .confirmation = a.unsigned_("confirmation"),
      .kind = job_kind(a),
      .tools = a.get([&] { return arg_job_tools(v); }),
      .executed = a.optional_text("executed"),
      .material_top = a.optional_number("material_top", kPosition),
      .estimate = a.positive("estimate", kDuration),
      .heights = a.get([&] { return arg_heights(v); }),
      .resume = a.flag("resume"),
      .project_zones = a.get([&] { return arg_zones(v, "project_zones"); }),
      .zone_tool_diameter = a.positive("zone_tool_diameter", kLength),
  };
}

ProbeRequest probe_request(Args& a, bool with_shifts) {
  const Value& v = a.value();
  ProbeRequest request;
  // The two orders differ in which refusal is reported when both the block and the axes are bad:
  // the axes' for probe_prepare, the block's for position_reference.
  if (with_shifts) {
    request.axes = a.get([&] { return arg_axes(v); });
    request.block = a.get([&] { return arg_probe_block(v); });
  } else {
    request.block = a.get([&] { return arg_probe_block(v); });
    request.axes = a.get([&] { return arg_axes(v); });
  }
  // A diameter of 0 or below says that none was given.
  request.tool_diameter = a.number_or("tool_diameter", 0, kLength.top_only());
  // Without shifts both members keep the defaults of ProbeRequest, and shifts that the client sent
  // are ignored, not refused.
  if (with_shifts) {
    request.origin_shift_x = a.number_or("origin_shift_x", 0, kPosition);
    request.origin_shift_y = a.number_or("origin_shift_y", 0, kPosition);
  }
  return request;
}

SettingsPlanSource plan_source(Args& a) {
  const Value& v = a.value();
  // The first key present decides: values, then text, then backup. The later ones are not looked
  // at, even when the chosen one is refused.
  if (const Value* values = find_arg(v, "values")) return a.get([&] { return arg_setting_values(*values); });
  if (find_arg(v, "text") != nullptr) return SettingsPlanText{a.text("text")};
  return SettingsPlanBackup{a.text("backup")};
}

std::vector<std::string> keep_out_lines(Args& a) {
  const Value* lines = find_arg(a.value(), "lines");
  if (lines == nullptr || !lines->is_array()) {
    a.refuse("lines");
    return {};
  }
  std::vector<std::string> texts;
  for (const Value& line : *lines) {
    // Entries that are not strings are left out without a refusal, so the texts can be fewer than
    // the lines sent: ["G0", 5, "G1"] gives two. An empty array is accepted and gives none.
    if (line.is_string()) texts.push_back(line.get<std::string>());
  }
  return texts;
}

std::array<Point2, 3> center_points(Args& a) {
  const Value& v = a.value();
  return {a.get([&] { return arg_point(v, 0); }), a.get([&] { return arg_point(v, 1); }),
          a.get([&] { return arg_point(v, 2); })};
}

usage::UsageAction usage_action(Args& a) {
  return a.get([&]() -> Read<usage::UsageAction> {
    auto action = usage::read_action(a.value());
    if (!action) return std::unexpected(missing_or_invalid("action"));
    return std::move(*action);
  });
}

std::optional<std::uint64_t> optional_confirmation(Args& a) {
  const Value* value = find_arg(a.value(), "confirmation");
  // Absent and null both mean that no confirmation was given; anything else has to read as an
  // unsigned number.
  if (value == nullptr || value->is_null()) return std::nullopt;
  return a.unsigned_("confirmation");
}

// --- The action table: every name a client may send, and how its arguments read.

struct Action {
  std::string_view name;
  // A plain function pointer, so a row's lambda can capture nothing and takes all it needs from
  // the Args.
  Reader read;
};

// The rows stand in the order of the alternatives of MachineCommandVariant, since action_name()
// finds a command's row by its variant index. A new command goes at the same place in both. The
// asserts after the table check the count and the place of HomeAxis; the order of the other rows
// has to be kept by hand.
constexpr Action kActions[] = {
    {"command", [](Args& a) { return a.done(cmd::Command{screened_line(a)}); }},
    {"command_confirmed",
     [](Args& a) {
       return a.done(cmd::CommandConfirmed{screened_line(a), a.unsigned_("confirmation")});
     }},
    {"needs_confirmation", [](Args& a) { return a.done(cmd::NeedsConfirmation{a.text("line")}); }},
    {"jog",
     [](Args& a) {
       return a.done(cmd::Jog{a.number("dx", kPosition), a.number("dy", kPosition), a.number("dz", kPosition),
                              a.number("feed", kFeed)});
     }},
    {"jog_continuous",
     [](Args& a) {
       return a.done(cmd::JogContinuous{jog_axis(a), a.flag("positive"), a.number("feed", kFeed)});
     }},
    {"jog_heartbeat", [](Args& a) { return a.done(cmd::JogHeartbeat{}); }},
    {"jog_cancel", [](Args& a) { return a.done(cmd::JogCancel{}); }},
    {"home", read_home},
    {"unlock", [](Args& a) { return a.done(cmd::Unlock{}); }},
    {"soft_reset", [](Args& a) { return a.done(cmd::SoftReset{}); }},
    {"zero",
     [](Args& a) {
       return a.done(cmd::Zero{a.flag("x"), a.flag("y"), a.flag("z")});
     }},
    {"probe_z",
     [](Args& a) {
       return a.done(cmd::ProbeZ{a.number_or("travel", 25, kSearch), a.number_or("feed", 100, kFeed), slow_feed(a),
                                 a.number_or("backoff", 2, kLength), a.number("thickness", kPosition),
                                 a.number_or("retract", 5, kLength), a.flag("measure_only")});
     }},
    {"spindle_on",
     [](Args& a) {
       // The direction is stored as a number: 2 with ccw set, 1 without.
       return a.done(cmd::SpindleOn{a.number("rpm", kSpindleSpeed), static_cast<std::uint8_t>(a.flag("ccw") ? 2 : 1),
                                    a.unsigned_("confirmation")});
     }},
    {"spindle_off", [](Args& a) { return a.done(cmd::SpindleOff{}); }},
    {"coolant", [](Args& a) { return a.done(cmd::Coolant{a.flag("mist")}); }},
    {"vacuum", [](Args& a) { return a.done(cmd::Vacuum{a.flag("on")}); }},
    {"override", [](Args& a) { return a.done(cmd::Override{a.name<OverrideStep>("name")}); }},
    {"pause", [](Args& a) { return a.done(cmd::Pause{pause_mode(a)}); }},
    {"resume", [](Args& a) { return a.done(cmd::Resume{a.unsigned_("confirmation")}); }},
    {"abort_job", [](Args& a) { return a.done(cmd::AbortJob{}); }},
    {"answer_message",
     [](Args& a) {
       return a.done(cmd::AnswerMessage{a.unsigned_("seq"), a.flag("cancel")});
     }},
    {"emergency_stop", [](Args& a) { return a.done(cmd::EmergencyStop{}); }},
    {"transfer_mode", [](Args& a) { return a.done(cmd::TransferMode{a.flag("synchronous")}); }},
    {"verbose", [](Args& a) { return a.done(cmd::Verbose{a.flag("on")}); }},
    {"virtual_speed", [](Args& a) { return a.done(cmd::VirtualSpeed{speed(a)}); }},
    {"ask", [](Args& a) { return a.done(cmd::Ask{a.name<ConfirmAction>("action")}); }},
    {"forget", [](Args& a) { return a.done(cmd::Forget{a.unsigned_("confirmation")}); }},
    {"preflight",
     [](Args& a) {
       return a.done(cmd::Preflight{a.text("gcode"), a.get([&] { return arg_job_check_options(a.value()); })});
     }},
    {"start_job", [](Args& a) { return a.done(cmd::StartJob{start_job_request(a)}); }},
    {"trace", [](Args& a) { return a.done(cmd::Trace{trace_from(a.value())}); }},
    {"probe_prepare", [](Args& a) { return a.done(cmd::ProbePrepare{probe_request(a, true)}); }},
    {"probe_next", [](Args& a) { return a.done(cmd::ProbeNext{}); }},
    {"probe_all", [](Args& a) { return a.done(cmd::ProbeAll{}); }},
    {"probe_cancel", [](Args& a) { return a.done(cmd::ProbeCancel{}); }},
    {"probe_clear", [](Args& a) { return a.done(cmd::ProbeClear{}); }},
    {"probe_problems",
     [](Args& a) { return a.done(cmd::ProbeProblems{a.get([&] { return arg_probe_block(a.value()); })}); }},
    {"settings_rows", [](Args& a) { return a.done(cmd::SettingsRows{}); }},
    {"settings_read", [](Args& a) { return a.done(cmd::SettingsRead{}); }},
    {"settings_plan",
     [](Args& a) {
       return a.done(cmd::SettingsPlan{plan_source(a), a.flag("vendor")});
     }},
    {"settings_write", [](Args& a) { return a.done(cmd::SettingsWrite{a.unsigned_("plan")}); }},
    {"settings_forget", [](Args& a) { return a.done(cmd::SettingsForget{a.unsigned_("plan")}); }},
    {"settings_text", [](Args& a) { return a.done(cmd::SettingsText{}); }},
    {"settings_backups", [](Args& a) { return a.done(cmd::SettingsBackups{}); }},
    {"reset_controller",
     [](Args& a) {
       return a.done(cmd::ResetController{a.name<ResetKind>("kind"), a.flag("vendor"), a.unsigned_("confirmation")});
     }},
    {"go_to_position",
     [](Args& a) {
       // A feed that is missing, 0 or below becomes 300, while a missing z stays empty and gets no
       // default.
       return a.done(cmd::GoToPosition{a.number("x", kPosition), a.number("y", kPosition),
                                       a.optional_number("z", kPosition), a.positive("feed", kFeed).value_or(300)});
     }},
    {"macro_check",
     [](Args& a) {
       return a.done(cmd::MacroCheck{a.text("name"), a.text("commands")});
     }},
    {"run_macro",
     [](Args& a) {
       return a.done(cmd::RunMacro{a.text("name"), a.text("commands"), optional_confirmation(a)});
     }},
    {"sd_list", [](Args& a) { return a.done(cmd::SdList{}); }},
    {"sd_run",
     [](Args& a) {
       return a.done(cmd::SdRun{a.text("name"), a.unsigned_("confirmation")});
     }},
    {"resume_plan",
     [](Args& a) {
       // The resume plan takes a plunge feed below 1 as 1, and a negative
       // delay as 0.
       return a.done(cmd::ResumePlan{
           resume_line(a), a.flag("pass_start"), a.number("safe_z", kPosition), a.number("material_top", kPosition),
           a.number_or("plunge_feed", 300, kFeed.top_only()), a.number_or("spindle_delay", 0, kDuration.top_only())});
     }},
    {"forget_interrupted", [](Args& a) { return a.done(cmd::ForgetInterrupted{}); }},
    {"update_profile", [](Args& a) { return a.done(cmd::UpdateProfile{a.record("profile", arg_profile)}); }},
    {"set_project_zones",
     [](Args& a) {
       // Missing zones become an empty list below, so the command carries a list in either case,
       // but zones that are present and malformed are refused.
       auto zones = a.get([&] { return arg_zones(a.value(), "zones"); });
       return a.done(cmd::SetProjectZones{std::move(zones).value_or(std::vector<profiles::KeepOutZone>{}),
                                          a.positive("tool_diameter", kLength)});
     }},
    {"keep_out_check", [](Args& a) { return a.done(cmd::KeepOutCheck{keep_out_lines(a), std::nullopt}); }},
    {"usage_read", [](Args& a) { return a.done(cmd::UsageRead{a.optional_text("journal")}); }},
    {"usage_apply",
     [](Args& a) {
       return a.done(cmd::UsageApply{usage_action(a), a.optional_text("journal")});
     }},
    {"go_to",
     [](Args& a) {
       // The closing 0 is only a placeholder for z_feed, whose fallback is the feed and so can be
       // read only after it. With feed 600 and no z_feed, both end up as 600.
       cmd::GoTo go{a.optional_number("x", kPosition), a.optional_number("y", kPosition),
                    a.optional_number("z", kPosition), a.flag("machine"),
                    a.number("feed", kFeed),           0};
       go.z_feed = a.number_or("z_feed", go.feed, kFeed);
       return a.done(go);
     }},
    {"center_finder", [](Args& a) { return a.done(cmd::CenterFinder{center_points(a)}); }},
    {"tool_length_measure", [](Args& a) { return a.done(cmd::ToolLengthMeasure{a.flag("new_tool")}); }},
    {"tool_table_set",
     [](Args& a) {
       return a.done(cmd::ToolTableSet{a.get([&] { return arg_tool_number(a.value()); }), a.number("z", kPosition)});
     }},
    {"tool_table_measure",
     [](Args& a) { return a.done(cmd::ToolTableMeasure{a.get([&] { return arg_tool_number(a.value()); })}); }},
    {"grid_prepare", [](Args& a) { return a.done(cmd::GridPrepare{a.get([&] { return arg_grid_spec(a.value()); })}); }},
    {"grid_start", [](Args& a) { return a.done(cmd::GridStart{a.unsigned_("confirmation")}); }},
    {"grid_cancel", [](Args& a) { return a.done(cmd::GridCancel{}); }},
    {"grid_clear", [](Args& a) { return a.done(cmd::GridClear{}); }},
    {"grid_problems",
     [](Args& a) { return a.done(cmd::GridProblems{a.get([&] { return arg_grid_spec(a.value()); })}); }},
    {"position_reference", [](Args& a) { return a.done(cmd::PositionReference{probe_request(a, false)}); }},
    {"position_check",
     [](Args& a) {
       // A threshold that is missing, 0 or below becomes 0.1; the reference has no default and
       // must be present.
       return a.done(cmd::PositionCheck{a.record("reference", arg_position_reference),
                                        a.positive("threshold", kLength).value_or(0.1)});
     }},
    {"position_start", [](Args& a) { return a.done(cmd::PositionStart{a.unsigned_("confirmation")}); }},
    {"position_cancel", [](Args& a) { return a.done(cmd::PositionCancel{}); }},
    {"position_clear", [](Args& a) { return a.done(cmd::PositionClear{}); }},
    {"calibrate",
     [](Args& a) {
       return a.done(
           cmd::Calibrate{a.record("piece", arg_calibration_piece), a.record("measures", arg_calibration_measures)});
     }},
};

// One action per alternative, but "home" reads into two: the alternatives
// after the first home follow their action one place later.
constexpr std::size_t kHomeAxisIndex = 8;
static_assert(std::size(kActions) + 1 == std::variant_size_v<MachineCommandVariant>);
// Stops the build when an alternative is added or removed before HomeAxis without moving the
// index, which would shift the names that action_name() gives.
static_assert(std::is_same_v<std::variant_alternative_t<kHomeAxisIndex, MachineCommandVariant>, cmd::HomeAxis>);

}  // namespace

std::expected<MachineCommand, std::string> MachineCommand::from_json(std::string_view name,
                                                                     const nlohmann::json& arguments) {
  const auto action = std::ranges::find(kActions, name, &Action::name);
  if (action == std::end(kActions)) {
    // The name is the client's: the answer shows enough of it to recognise.
    const std::string_view shown = base::first_characters(name, kShownNameCharacters);
    // The ellipsis appears only when something was cut: a name of 70 characters shows 64 and the
    // mark, one of 64 shows whole.
    return std::unexpected(i18n::format("ordre de la machine inconnu : {}{}", "unknown machine command: {}{}", shown,
                                        shown.size() < name.size() ? "\u2026" : ""));
  }
  Args args(arguments);
  return action->read(args);
}

// The span and its texts are static, so a caller may keep them for the life of the program.
std::span<const std::string_view> start_job_keys() { return kStartJobKeys; }

std::vector<std::string_view> action_names() {
  std::vector<std::string_view> names;
  // Follows table order, and home appears once although it reads into two commands. The views
  // point at literals, so they outlive the vector.
  for (const Action& action : kActions) names.push_back(action.name);
  return names;
}

std::optional<std::uint64_t> MachineCommand::confirmation() const {
  return std::visit(
      [](const auto& c) -> std::optional<std::uint64_t> {
        using C = std::decay_t<decltype(c)>;
        // StartJob keeps its number inside the request, where the general test for a confirmation
        // member below cannot see it.
        if constexpr (std::is_same_v<C, cmd::StartJob>) {
          return c.request.confirmation;
        } else if constexpr (std::is_same_v<C, cmd::RunMacro>) {
          return c.confirmation;
        } else if constexpr (requires { c.confirmation; }) {
          // Serves each remaining command that has a member of this name, so a new one needs no
          // branch; a command that nests its number needs one of its own, as StartJob does.
          return c.confirmation;
        } else {
          return std::nullopt;
        }
      },
      command);
}

std::string_view MachineCommand::action_name() const {
  const std::size_t index = command.index();
  // Home has index 7 and takes row 7; HomeAxis has index 8 and takes row 7 as well, so both read
  // "home"; Unlock has index 9 and takes row 8.
  return kActions[index < kHomeAxisIndex ? index : index - 1].name;
}

}  // namespace vemro::vue

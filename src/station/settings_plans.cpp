/*
 * Turns wanted controller settings into numbered write plans and gives the settings as JSON rows
 * for display. A plan starts as a diff against the values the controller reported, loses the rows
 * that may not be written, then goes two ways: the client gets the rows to look at, and the deque
 * keeps the writes under the same id. A later write takes the plan out by id and passes it through
 * refuse_plan_write before its lines go to the link. Taking comes first, so a plan serves one
 * attempt, even a refused one.
 */
#include "station/settings_plans.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "i18n/text.hpp"
#include "i18n/trim.hpp"
#include "machine/command_error.hpp"
#include "profiles/settings_diff.hpp"
#include "protocol/state_json.hpp"

namespace vemro::station {

namespace {

using Value = nlohmann::json;

std::string no_write_text() {
  return i18n::text_string("aucun réglage à écrire : les valeurs sont déjà celles du contrôleur",
                           "no setting to write: the values already match the controller");
}

// The rows worth writing: a wanted value that reads as a setting value, and
// a user setting unless the manufacturer's are unlocked. Unlike a backup
// comparison, the controller need not have reported the setting.
std::vector<grbl_settings::SettingChange> writable(std::vector<grbl_settings::SettingChange> rows, bool vendor) {
  std::erase_if(rows, [vendor](const grbl_settings::SettingChange& row) {
    // A row may carry no wanted value, so that test must come before the dereference.
    if (!row.after || !grbl_settings::is_valid_value(*row.after)) return true;
    return !vendor && grbl_settings::is_manufacturer_setting(row.number);
  });
  return rows;
}

}  // namespace

std::string settings_not_read_text() {
  // The driver refuses a job start with the same words.
  return machine::CommandError(machine::CommandError::ControllerUnread).text();
}

std::string plan_missing_text() {
  return i18n::text_string("écritures absentes, expirées ou déjà faites : préparez-les de nouveau",
                           "writes missing, expired or already done: prepare them again");
}

std::expected<Value, std::string> SettingsPlans::plan(const link::SettingsAndDescriptions& controller,
                                                      const grbl_settings::SettingsMap& wanted, bool vendor) {
  const grbl_settings::SettingsMap& current = controller.settings.values();
  // Checked before the diff: against an empty map the wanted values would pass as changes, and a
  // plan would be made without knowing what it replaces.
  if (current.empty()) return std::unexpected(settings_not_read_text());
  const auto rows = writable(grbl_settings::diff(current, wanted), vendor);
  if (rows.empty()) return std::unexpected(no_write_text());

  // The refusals above return first, so they use up no number; the first plan gets id 1.
  SettingsWritePlan plan{.id = ++counter_, .writes = {}, .vendor = vendor};
  std::vector<vue::SettingWrite> shown;
  for (const auto& row : rows) {
    // Trimmed once, so the text shown to the client is the text that is sent.
    std::string value(i18n::trim(*row.after));
    const auto described = controller.descriptions.find(row.number);
    shown.push_back({.setting = row.number,
                     .name = described == controller.descriptions.end() ? "" : described->second.label,
                     .unit = described == controller.descriptions.end() ? "" : described->second.unit,
                     .before = row.before,
                     .after = value});
    plan.writes.push_back({row.number, std::move(value)});
  }
  Value answer = {{"id", plan.id}, {"vendor", vendor}, {"writes", vue::settings_write_rows(shown)}};
  // With ids 1 to 8 still kept, adding id 9 makes nine plans, so id 1 leaves from the front and
  // take(1) then finds nothing.
  plans_.push_back(std::move(plan));
  while (plans_.size() > kKept) plans_.pop_front();
  return answer;
}

std::optional<SettingsWritePlan> SettingsPlans::take(std::uint64_t id) {
  const auto found = std::ranges::find(plans_, id, &SettingsWritePlan::id);
  if (found == plans_.end()) return std::nullopt;
  // Moved out before the erase, which destroys the element and invalidates the iterator.
  SettingsWritePlan plan = std::move(*found);
  plans_.erase(found);
  return plan;
}

void SettingsPlans::forget(std::uint64_t id) {
  std::erase_if(plans_, [id](const SettingsWritePlan& plan) { return plan.id == id; });
}

// plan() already leaves manufacturer settings out when vendor is false, so this repeats the rule
// on the stored plan just before the write.
std::optional<std::string> refuse_plan_write(const SettingsWritePlan& plan) {
  if (plan.vendor) return std::nullopt;
  const bool manufacturer = std::ranges::any_of(
      plan.writes, [](const machine::SettingWrite& w) { return grbl_settings::is_manufacturer_setting(w.number); });
  if (!manufacturer) return std::nullopt;
  return i18n::text_string("réglage du constructeur : déverrouillez d'abord la section des réglages du constructeur",
                           "manufacturer setting: unlock the manufacturer settings section first");
}

Value settings_rows_json(const link::SettingsAndDescriptions& controller, bool ready) {
  Value rows = Value::array();
  for (const machine::SettingRow& row : controller.settings.rows()) {
    const auto described = controller.descriptions.find(row.number);
    // A controller description replaces both driver texts, so an empty unit in it stays empty.
    const bool own = described != controller.descriptions.end();
    rows.push_back({{"setting", fmt::format("${}", row.number)},
                    {"name", own ? described->second.label : row.label},
                    {"unit", own ? described->second.unit : row.unit},
                    {"value", row.value},
                    {"vendor", row.manufacturer}});
  }
  return {{"rows", std::move(rows)}, {"ready", ready}};
}

}  // namespace vemro::station

#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "json/error.hpp"
#include "json/kinds.hpp"
#include "json/record.hpp"
#include "json/source.hpp"
#include "json/tagged.hpp"
#include "profiles/device_profile.hpp"

// The one set of descriptions of profile records, for every road that
// brings a profile: JSON text (a profile sent by a client), a parsed value
// tree (the machine file, a store file) and client commands that carry
// zones or a probe block; and for every road that takes one out: the
// machine file's text and the API's value tree. Each description below is
// a json kind: read it with json::read_text, json::read_value or as a field
// of another record; write it with its write() into a json::Writer or a
// json::TreeWriter.
//
// Writers put keys out in declaration order (a tree sorts them) and leave
// out what the profile form leaves out: an optional field while it is none
// (but a serial port and a tool setter's z_lift are written null), a list,
// a text or a flag while it is empty or false, and the post settings while
// they are all at their default. A board password is written only to an
// output that shows secrets (json::Secrets).
//
// Every record is an object or an array of its fields in declaration order.
// A nested record that is given takes its own defaults for the keys it
// lacks; a profile takes the GRBL default profile's value (made at reading
// time, so macro names follow the language of the moment) for every key it
// lacks, whatever firmware it names.
namespace vemro::profiles {

const json::Record<PostSettings>& post_settings_record();
const json::Record<Accessories>& accessories_record();
const json::Record<SimulationTuning>& simulation_record();
const json::Record<ProbeBlock>& probe_block_record();
const json::Record<ToolSetter>& tool_setter_record();
const json::Record<Macro>& macro_record();
const json::Record<SavedPosition>& saved_position_record();
const json::Tagged<Connection>& connection_part();
// A ZoneShape tagged by "kind" (anywhere in an object, first in an array).
const json::Tagged<ZoneShape>& zone_shape_part();
const json::Record<KeepOutZone>& keep_out_zone_record();
const json::Record<DeviceProfile>& profile_record();

// The profile as the entries of a store file's "devices" hold it: the same
// as profile_record(), with zone shape kinds also accepted by their index
// 0, 1 or 2.
const json::Record<DeviceProfile>& store_profile_record();

// A whole profile from JSON text; the error carries its position.
json::Result<DeviceProfile> profile_from_json_text(std::string_view text);
// A whole profile from a parsed value tree; errors carry no position.
json::Result<DeviceProfile> profile_from_json_value(const nlohmann::json& value);

}  // namespace vemro::profiles

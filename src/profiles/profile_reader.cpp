/*
 * Describes how a machine profile and its nested records map to JSON, as tables that tie each key
 * to a member. Small tables are built first and handed to larger ones, up to
 * make_profile_record(), which joins them. The public accessors build their table at the first
 * call, keep it in a function-local static and return the same one afterwards. There are two
 * profile tables, which differ only in whether a zone's shape may be tagged by index; the two
 * profile_from functions read with the one that does not accept it.
 */
#include "profiles/profile_reader.hpp"

#include <utility>

#include "json/value.hpp"

namespace vemro::profiles {
namespace {

using json::field;
using json::required;
using json::Result;

template <class E>
auto enumeration() {
  // Binds the enum's own list of names to a JSON part, so that a row below gives only the type and
  // no spelling is repeated here.
  return json::enumeration<E>(enum_names<E>());
}

// A field that writers leave out while it holds its type's default (none,
// false, empty); readers take it like any other.
template <class... A>
auto when_set(A&&... args) {
  return field(std::forward<A>(args)...).omitted_when_default();
}

// A board password: a text kept out of every text form.
struct SecretText {
  using value_type = Secret;
  Secret make() const { return {}; }
  // The text goes through a plain string, then is moved into the Secret. On a failed read `out`
  // keeps what it held, because it is assigned only after the check.
  Result<void> read(json::Source& source, Secret& out) const {
    std::string text;
    if (auto r = json::Text{}.read(source, text); !r) return r;
    out = Secret(std::move(text));
    return {};
  }
  // Written as it is only where the output shows secrets (the machine
  // file); everywhere else as "", so that the key stays for front-ends.
  void write(json::Sink& sink, const Secret& secret) const {
    // The sink decides, not the caller of write(). Output made with secrets hidden therefore does
    // not bring the password back when it is read again.
    sink.string(sink.secrets() == json::Secrets::shown ? std::string_view(secret.reveal()) : "");
  }
};

// A polygon point: an array of exactly two numbers, X then Y.
struct PointPair {
  using value_type = Point;
  Point make() const { return {}; }
  // Reads through a two-number array, so [3.5, -2] gives x = 3.5 and y = -2. `out` changes only
  // once both numbers have been read.
  Result<void> read(json::Source& source, Point& out) const {
    std::array<double, 2> xy{};
    if (auto r = json::Numbers<2>{}.read(source, xy); !r) return r;
    out = {xy[0], xy[1]};
    return {};
  }
  // Must keep the order that read() expects, or a polygon would come back with X and Y swapped.
  void write(json::Sink& sink, Point p) const { json::Numbers<2>{}.write(sink, {p.x, p.y}); }
};

const json::Record<ZoneShape::Rect>& rect_record() {
  using R = ZoneShape::Rect;
  // All four numbers are marked required, as there is no sensible size to assume for a zone. Their
  // ranges are checked elsewhere, by profile_out_of_range().
  static const auto record = json::Record<R>::variant("ZoneShape::Rect", required("x", &R::x), required("y", &R::y),
                                                      required("width", &R::width), required("height", &R::height));
  return record;
}

const json::Record<ZoneShape::Circle>& circle_record() {
  using C = ZoneShape::Circle;
  static const auto record = json::Record<C>::variant("ZoneShape::Circle", required("x", &C::x), required("y", &C::y),
                                                      required("radius", &C::radius));
  return record;
}

const json::Record<ZoneShape::Polygon>& polygon_record() {
  using P = ZoneShape::Polygon;
  // PointPair describes one element of the list, so a triangle is [[0, 0], [10, 0], [10, 5]].
  static const auto record =
      json::Record<P>::variant("ZoneShape::Polygon", required("points", &P::points, PointPair{}));
  return record;
}

// A zone shape tagged by "kind"; store files take it accepting the index too.
json::Tagged<ZoneShape> make_zone_shape_part() {
  // The names are taken by position, so the order of kZoneShapeKinds has to match the rows here:
  // rectangle, circle, polygon. Returned by value, so that store_profile_record() can make its own
  // variant with accepting_index().
  return json::Tagged<ZoneShape>("ZoneShape", "kind", json::variant(kZoneShapeKinds[0], rect_record()),
                                 json::variant(kZoneShapeKinds[1], circle_record()),
                                 json::variant(kZoneShapeKinds[2], polygon_record()));
}

// The shape part is a parameter because the ordinary and the store tables need different ones.
// Pass a part that lives as long as the table, as both callers do with their statics.
json::Record<KeepOutZone> make_keep_out_zone_record(const json::Tagged<ZoneShape>& shape) {
  using Z = KeepOutZone;
  // The two optional heights are left out of the output while empty; margin and enabled are
  // written whatever they hold.
  return json::Record<Z>("KeepOutZone", field("name", &Z::name), field("shape", &Z::shape, shape),
                         when_set("top", &Z::top), field("margin", &Z::margin), field("enabled", &Z::enabled),
                         when_set("top_reference", &Z::top_reference));
}

// A nested record given under its key starts from its own defaults, not the
// profile's ("probe": {} is ProbeBlock{}, not the Z plate): records are
// read as fields through json::Ref, which does that.
json::Record<DeviceProfile> make_profile_record(const json::Record<KeepOutZone>& zone) {
  using P = DeviceProfile;
  // Keys missing at the top level take their values from DeviceProfile::defaults. A nested record
  // that is given does not: "probe": {"backoff": 2} has the fast feed of 150 and the Z offset of
  // 15 of a plain ProbeBlock, whatever the profile's default block holds.
  return json::Record<P>("DeviceProfile", field("id", &P::id), field("name", &P::name),
                         field("firmware", &P::firmware, enumeration<Firmware>()),
                         field("connection", &P::connection, connection_part()),
                         field("units", &P::units, enumeration<DeviceUnits>()), field("work_area", &P::work_area),
                         field("machine_zero", &P::machine_zero, enumeration<MachineZero>()),
                         field("ignore_zero_detection", &P::ignore_zero_detection),
                         field("negative_machine_space", &P::negative_machine_space),
                         field("jog_enabled", &P::jog_enabled), field("status_polling", &P::status_polling),
                         field("s_max", &P::s_max), when_set("spindle_rpm_max", &P::spindle_rpm_max),
                         field("transfer_mode", &P::transfer_mode, enumeration<TransferMode>()),
                         field("file_extension", &P::file_extension), field("manual_spindle", &P::manual_spindle),
                         field("spindle_warmup", &P::spindle_warmup),
                         field("tool_change", &P::tool_change, enumeration<ToolChange>()),
                         when_set("post", &P::post, post_settings_record()), field("max_rate", &P::max_rate),
                         field("acceleration", &P::acceleration), field("probe", &P::probe, probe_block_record()),
                         when_set("tool_setter", &P::tool_setter, tool_setter_record()),
                         field("accessories", &P::accessories, accessories_record()),
                         field("simulation", &P::simulation, simulation_record()),
                         when_set("positions", &P::positions, saved_position_record()),
                         when_set("macros", &P::macros, macro_record()), when_set("keep_out", &P::keep_out, zone),
                         when_set("notes", &P::notes), when_set("job_checklist", &P::job_checklist),
                         when_set("auto_home", &P::auto_home))
      .with_defaults(&DeviceProfile::defaults);
}

}  // namespace

const json::Record<PostSettings>& post_settings_record() {
  using P = PostSettings;
  // Each row is left out at its default, and so is the whole "post" key in the profile. An
  // optional that is set counts as set even on the first enumerator: dwell_units holding p_seconds
  // is written, an empty one is not.
  static const json::Record<P> record(
      "PostSettings", when_set("dwell_units", &P::dwell_units, enumeration<DwellUnits>()),
      when_set("comment_chars", &P::comment_chars, enumeration<CommentChars>()),
      when_set("escape_char", &P::escape_char), when_set("suppress_comments", &P::suppress_comments),
      when_set("verbose", &P::verbose), when_set("has_atc", &P::has_atc), when_set("tool_table", &P::tool_table));
  return record;
}

const json::Record<Accessories>& accessories_record() {
  using A = Accessories;
  // stop_vacuum and stop_coolant are true by default, so they are plain fields: were a false left
  // out by the writer, it would be read back as true. Only custom_gcode, empty by default, may be
  // omitted.
  static const json::Record<A> record(
      "Accessories", field("has_vacuum", &A::has_vacuum), field("vacuum_on", &A::vacuum_on),
      field("vacuum_off", &A::vacuum_off), field("stop_vacuum", &A::stop_vacuum), field("has_coolant", &A::has_coolant),
      field("coolant_on", &A::coolant_on), field("coolant_off", &A::coolant_off),
      field("stop_coolant", &A::stop_coolant), when_set("custom_gcode", &A::custom_gcode));
  return record;
}

const json::Record<SimulationTuning>& simulation_record() {
  using S = SimulationTuning;
  // Plain fields, so the four values are written even at their defaults, and a changed default
  // does not alter a profile already written.
  static const json::Record<S> record("SimulationTuning", field("junction_deviation", &S::junction_deviation),
                                      field("min_corner_speed", &S::min_corner_speed),
                                      field("cut_speed_scale", &S::cut_speed_scale),
                                      field("global_speed_scale", &S::global_speed_scale));
  return record;
}

const json::Record<ProbeBlock>& probe_block_record() {
  using B = ProbeBlock;
  // A key left out takes the value of a default-constructed ProbeBlock, so changing a default in
  // that struct changes the meaning of every partly given block.
  static const json::Record<B> record("ProbeBlock", field("offset", &B::offset), field("search", &B::search),
                                      field("approach_feed", &B::approach_feed), field("xy_depth", &B::xy_depth),
                                      field("fast_feed", &B::fast_feed), field("precise_feed", &B::precise_feed),
                                      field("precise_distance", &B::precise_distance), field("backoff", &B::backoff));
  return record;
}

const json::Record<ToolSetter>& tool_setter_record() {
  using T = ToolSetter;
  // z_lift is a plain field although optional, so it is not omitted while empty, unlike the z of a
  // saved position.
  static const json::Record<T> record("ToolSetter", field("position", &T::position), field("search_z", &T::search_z),
                                      field("z_lift", &T::z_lift), field("approach_feed", &T::approach_feed),
                                      field("fast_feed", &T::fast_feed), field("precise_feed", &T::precise_feed),
                                      field("precise_distance", &T::precise_distance), field("backoff", &T::backoff),
                                      field("compensation", &T::compensation, enumeration<LengthCompensation>()),
                                      field("measure_in_job", &T::measure_in_job));
  return record;
}

const json::Record<Macro>& macro_record() {
  // Reading does not call Macro::validate(); a macro that it would refuse can still come out of
  // this table.
  static const json::Record<Macro> record("Macro", required("name", &Macro::name),
                                          required("commands", &Macro::commands),
                                          when_set("shortcut", &Macro::shortcut));
  return record;
}

const json::Record<SavedPosition>& saved_position_record() {
  using S = SavedPosition;
  // z is omitted only when there is none. A height of 0 is a set optional and is written, which
  // keeps "Z at 0" apart from "no Z".
  static const json::Record<S> record("SavedPosition", required("name", &S::name), required("x", &S::x),
                                      required("y", &S::y), when_set("z", &S::z));
  return record;
}

const json::Tagged<Connection>& connection_part() {
  using C = Connection;
  // This variant has no keys of its own; the "type" tag alone tells it.
  static const auto none = json::Record<C::None>::variant("Connection::None");
  // The serial port is the one connection key not marked required, so a serial connection can be
  // read before a port is chosen.
  static const auto serial = json::Record<C::Serial>::variant(
      "Connection::Serial", field("port", &C::Serial::port), required("baud", &C::Serial::baud),
      required("dtr", &C::Serial::dtr), required("hardware_flow", &C::Serial::hardware_flow));
  static const auto tcp = json::Record<C::Tcp>::variant("Connection::Tcp", required("host", &C::Tcp::host),
                                                        required("port", &C::Tcp::port));
  // SecretText keeps the password key in the output even when its value is hidden, which a
  // required key needs.
  static const auto http = json::Record<C::Http>::variant("Connection::Http", required("host", &C::Http::host),
                                                          required("password", &C::Http::password, SecretText{}));
  static const auto websocket = json::Record<C::WebSocket>::variant(
      "Connection::WebSocket", required("host", &C::WebSocket::host), required("port", &C::WebSocket::port));
  // As with the zone shapes, the order of kConnectionTypes has to match these rows. The part is
  // declared after the records it uses because statics in a function are initialised in the order
  // control reaches them.
  static const json::Tagged<C> part("Connection", "type", json::variant(kConnectionTypes[0], none),
                                    json::variant(kConnectionTypes[1], serial), json::variant(kConnectionTypes[2], tcp),
                                    json::variant(kConnectionTypes[3], http),
                                    json::variant(kConnectionTypes[4], websocket));
  return part;
}

const json::Tagged<ZoneShape>& zone_shape_part() {
  static const json::Tagged<ZoneShape> part = make_zone_shape_part();
  return part;
}

const json::Record<KeepOutZone>& keep_out_zone_record() {
  // Calling zone_shape_part() here builds the shape first, so callers need no set-up order.
  static const json::Record<KeepOutZone> record = make_keep_out_zone_record(zone_shape_part());
  return record;
}

const json::Record<DeviceProfile>& profile_record() {
  static const json::Record<DeviceProfile> record = make_profile_record(keep_out_zone_record());
  return record;
}

const json::Record<DeviceProfile>& store_profile_record() {
  // A separate shape part, so that the leniency about the index stays in store files and does not
  // reach profile_record(), which shares nothing of this chain but the simpler records.
  static const json::Tagged<ZoneShape> shape = make_zone_shape_part().accepting_index();
  static const json::Record<KeepOutZone> zone = make_keep_out_zone_record(shape);
  // Built last, from the zone above, which is built from the shape. All three are static, so the
  // inner parts last as long as the table returned.
  static const json::Record<DeviceProfile> record = make_profile_record(zone);
  return record;
}

// Checks the form only: no NumberRange is named in these tables, so a profile sent by a client has
// to go through profile_out_of_range() as well before it is saved or used.
json::Result<DeviceProfile> profile_from_json_text(std::string_view text) {
  return json::read_text(text, profile_record());
}

// For JSON that is already parsed; it uses the same table as the text form, so both take the same
// keys and defaults.
json::Result<DeviceProfile> profile_from_json_value(const nlohmann::json& value) {
  return json::read_value(value, profile_record());
}

}  // namespace vemro::profiles

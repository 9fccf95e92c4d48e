/*
 * Builds the text of a trace's records: a header that describes the trace, and one JSON object per
 * event. HeaderRecord adds the separator and line feed itself, while EventJSON returns the bare
 * object and leaves the framing to its caller. Both give times in milliseconds: the header an
 * instant on the calendar, an event its distance from that instant.
 */
#include "quic/qlog/trace.h"

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "base/build_info.h"

namespace quic::qlog {
namespace {

// Milliseconds with the nanoseconds as the fraction, the unit of every time in a trace.
double Milliseconds(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e6; }

}  // namespace

std::string_view String(category c) {
  static constexpr std::array<std::string_view, 4> kTexts = {"connectivity", "transport",
                                                             "security", "recovery"};
  const auto i = static_cast<size_t>(c);
  // The texts stand in the order of the enumerators' values; 4 and above give the fallback.
  return i < kTexts.size() ? kTexts[i] : "unknown category";
}

std::string CodeVersion() {
  const auto info = base::ReadBuildInfo();
  return info && !info->Version.empty() ? info->Version : base::kDevelVersion;
}

std::string HeaderRecord(const trace& tr, std::string_view code_version) {
  std::string out(1, kRecordSeparator);
  JsonWriter w(out);
  w.BeginObject();
  w.Key("qlog_format").String("JSON-SEQ");
  w.Key("qlog_version").String("0.3");
  w.Key("title").String("velmora qlog");
  w.Key("configuration").BeginObject().Key("code_version").String(code_version).EndObject();
  w.Key("trace").BeginObject();
  w.Key("vantage_point").BeginObject().Key("type").String(tr.VantagePoint.Type).EndObject();
  const commonFields& common = tr.CommonFields;
  w.Key("common_fields").BeginObject();
  w.Key("ODCID").String(common.ODCID.String());
  w.Key("group_id").String(common.GroupID.String());
  // A count near 1.7e18 ns needs more than a double's 53 bits, so the cast rounds it to a multiple
  // of 256 ns; the much smaller event times keep finer steps.
  w.Key("reference_time")
      .Float(Milliseconds(std::chrono::duration_cast<std::chrono::nanoseconds>(
          common.ReferenceTime.time_since_epoch())));
  w.Key("time_format").String("relative");
  w.EndObject();
  w.EndObject();
  w.EndObject();
  out += '\n';
  return out;
}

std::string EventJSON(const event& ev) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("time").Float(Milliseconds(ev.RelativeTime));
  // Details must not be null. Category and name are joined by a colon, as in "transport:numbered".
  w.Key("name").String(fmt::format("{}:{}", String(ev.Details->Category()), ev.Details->Name()));
  w.Key("data").BeginObject();
  ev.Details->Encode(w);
  w.EndObject();
  w.EndObject();
  return out;
}

}  // namespace quic::qlog

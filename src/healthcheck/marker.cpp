// Decoding and judging the readiness marker.
#include "healthcheck/marker.h"

#include "base/fmt.h"
#include "base/json.h"
#include "securefolders/owners.h"

namespace healthcheck {

namespace {

namespace json = base::json;

// A key that is absent or null keeps the field's zero value, as a lenient decoder of
// the service's own format would.
bool present(const json::Object& o, std::string_view key) {
  const json::Value* v = o.Find(key);
  return v && !v->IsNull();
}

}  // namespace

// Fixed when this file is compiled, so nothing at run time changes the answer. markerVerdict
// passes it on, while markerVerdictWith lets its caller choose.
bool TrustsWineTestUser() {
#ifdef KV_TRUST_WINE_USER
  return true;
#else
  return false;
#endif
}

base::Result<DaemonReadyMarker> parseDaemonReadyMarker(std::string_view content) {
  if (content.empty() || content.size() > kMaxMarkerBytes) {
    return base::Errorf("marker is %d bytes (want 1..%d)", content.size(), kMaxMarkerBytes);
  }
  // The service writes plain UTF-8 JSON. The JSON reader would skip a byte-order mark,
  // so a file of other origin would pass for the service's own.
  if (content.substr(0, 3) == "\xEF\xBB\xBF") {
    return base::Errorf("marker is not valid: %w", base::New("it starts with a UTF-8 byte-order mark"));
  }
  auto v = json::Parse(content, kMaxMarkerBytes);
  if (!v) return base::Errorf("marker is not valid: %w", v.error());
  auto o = json::Object::From(*v, {}, json::KeyMatch::IgnoreCase, false);
  if (!o) return base::Errorf("marker is not valid: %w", o.error());

  DaemonReadyMarker m;
  if (present(*o, "schema")) {
    // The full int64_t range is allowed, so a zero or negative schema decodes and is refused
    // further down with its own message.
    auto n = o->Int("schema", INT64_MIN, INT64_MAX);
    if (!n) return base::Errorf("marker is not valid: %w", n.error());
    m.Schema = *n;
  }
  if (present(*o, "version")) {
    auto s = o->String("version");
    if (!s) return base::Errorf("marker is not valid: %w", s.error());
    m.Version = *s;
  }
  if (present(*o, "pid")) {
    // The range makes the cast below exact: 4294967295 is kept, while 4294967296 is an error here
    // instead of wrapping to 0.
    auto n = o->Int("pid", 0, UINT32_MAX);
    if (!n) return base::Errorf("marker is not valid: %w", n.error());
    m.Pid = static_cast<uint32_t>(*n);
  }
  if (present(*o, "startedAt")) {
    auto s = o->String("startedAt");
    if (!s) return base::Errorf("marker is not valid: %w", s.error());
    m.StartedAt = *s;
  }

  // Absent and null fields still hold their zero values here, so these tests are what makes
  // schema, version and pid mandatory. startedAt has no such test and may be empty.
  if (m.Schema < 1) return base::Errorf("marker schema %d", m.Schema);
  if (m.Version.empty()) return base::New("marker has no version");
  if (m.Pid == 0) return base::New("marker has no pid");
  return m;
}

Verdict markerVerdictWith(bool trustWineTestUser, const MarkerFile& file, const std::string& target,
                          uint32_t servicePID) {
  Verdict v;
  // Comes first because a reparse result carries no owner or content; the owner test would reject
  // it with a misleading reason.
  if (file.Reparse) {
    v.Reason = "the marker is a reparse point or lies behind one";
    return v;
  }
  // The owner is judged before the content, so text written under another account does not reach
  // the JSON reader.
  if (!securefolders::AdminOwner(file.Owner) && !(trustWineTestUser && file.Owner == kSidWineTestUser)) {
    v.Reason = base::Sprintf("the marker is owned by %q, not SYSTEM/Administrators", file.Owner);
    return v;
  }
  auto m = parseDaemonReadyMarker(file.Content);
  if (!m) {
    v.Reason = m.error().message();
    return v;
  }
  // The versions are compared as exact text: a marker saying "1.2" does not match a target of
  // "1.2.0".
  if (m->Version != target) {
    v.Reason = base::Sprintf("the marker names version %q, not the target %q", m->Version, target);
  } else if (m->Pid != servicePID) {
    v.Reason =
        base::Sprintf("the marker names pid %d, the service runs pid %d (stale marker)", m->Pid, servicePID);
  } else {
    // Filled in only on acceptance; after a rejection Marker holds default values, so callers must
    // test Reason first.
    v.Marker = *m;
  }
  return v;
}

Verdict markerVerdict(const MarkerFile& file, const std::string& target, uint32_t servicePID) {
  return markerVerdictWith(TrustsWineTestUser(), file, target, servicePID);
}

}  // namespace healthcheck

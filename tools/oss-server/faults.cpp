/*
 * Turns JSON fault rules into actions for matching requests. add parses and checks the rules
 * before appending them to the shared list; match walks that list in insertion order, advances
 * each rule's counters and merges whatever fires into one action, which it returns for the caller
 * to carry out. The list and its counters are used only under the table's mutex. HoldGate has its
 * own lock, so requests waiting at a gate do not block the table.
 */
#include "faults.h"

namespace orvserver {

// Holds requests until count_ of them are waiting together. With a count of 3, two callers block
// and the third opens the gate, so all three return true. Nothing here closes it again, so later
// callers pass at once. The result is false if the limit runs out or the server stops first.
bool HoldGate::wait(const std::atomic<bool>& stopping, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  std::unique_lock<std::mutex> lock(mutex_);
  if (++held_ >= count_) {
    open_ = true;
    cv_.notify_all();
  }
  // Short waits so a stop is seen without anyone notifying.
  while (!open_ && !stopping && std::chrono::steady_clock::now() < until)
    cv_.wait_for(lock, std::chrono::milliseconds(50));
  // A caller that gave up leaves the count, so only requests held at the same moment add up to
  // count_.
  --held_;
  return open_;
}

namespace {

// A missing field is a success that leaves *out alone, so the value the caller put there
// beforehand serves as the default. The two helpers below work the same way.
bool getInt(const nlohmann::json& j, const char* name, int64_t* out, std::string* error) {
  if (!j.contains(name)) return true;
  if (!j[name].is_number_integer()) {
    *error = std::string("fault field ") + name + " must be an integer";
    return false;
  }
  *out = j[name].get<int64_t>();
  return true;
}

bool getBool(const nlohmann::json& j, const char* name, bool* out, std::string* error) {
  if (!j.contains(name)) return true;
  if (!j[name].is_boolean()) {
    *error = std::string("fault field ") + name + " must be true or false";
    return false;
  }
  *out = j[name].get<bool>();
  return true;
}

bool getString(const nlohmann::json& j, const char* name, std::string* out, std::string* error) {
  if (!j.contains(name)) return true;
  if (!j[name].is_string()) {
    *error = std::string("fault field ") + name + " must be a string";
    return false;
  }
  *out = j[name].get<std::string>();
  return true;
}

}  // namespace

// On failure *r may be partly filled, so callers must discard it.
bool FaultTable::parseRule(const nlohmann::json& j, FaultRule* r, std::string* error) {
  if (!j.is_object()) {
    *error = "a fault must be a JSON object";
    return false;
  }
  static const char* kKnown[] = {"op",
                                 "bucket",
                                 "key",
                                 "partNumber",
                                 "nth",
                                 "times",
                                 "status",
                                 "code",
                                 "message",
                                 "dropAfterRequestBytes",
                                 "dropAfterResponseBytes",
                                 "stallMs",
                                 "throttleBytesPerSecond",
                                 "holdUntil",
                                 "withoutCrc64"};
  // Rejecting unknown names makes a misspelt field an error instead of a rule that quietly lacks
  // it.
  for (auto it = j.begin(); it != j.end(); ++it) {
    bool known = false;
    for (const char* k : kKnown) known = known || it.key() == k;
    if (!known) {
      *error = "unknown fault field " + it.key();
      return false;
    }
  }
  // With these defaults a rule fires once, on its first match.
  int64_t part = 0, nth = 1, times = 1, status = 0, hold = 0;
  FaultAction& a = r->action;
  if (!getString(j, "op", &r->op, error) || !getString(j, "bucket", &r->bucket, error) ||
      !getString(j, "key", &r->key, error) || !getInt(j, "partNumber", &part, error) ||
      !getInt(j, "nth", &nth, error) || !getInt(j, "times", &times, error) ||
      !getInt(j, "status", &status, error) || !getString(j, "code", &a.code, error) ||
      !getString(j, "message", &a.message, error) ||
      !getInt(j, "dropAfterRequestBytes", &a.dropAfterRequestBytes, error) ||
      !getInt(j, "dropAfterResponseBytes", &a.dropAfterResponseBytes, error) ||
      !getInt(j, "stallMs", &a.stallMs, error) ||
      !getInt(j, "throttleBytesPerSecond", &a.throttleBytesPerSecond, error) ||
      !getInt(j, "holdUntil", &hold, error) || !getBool(j, "withoutCrc64", &a.withoutCrc64, error))
    return false;
  // Zero is a wildcard for two of these: times 0 fires without limit, and partNumber 0 matches
  // every part.
  if (nth < 1 || times < 0 || part < 0 || part > 10000) {
    *error = "fault needs nth >= 1, times >= 0 and partNumber in 0..10000";
    return false;
  }
  if (status != 0 && (status < 100 || status > 599)) {
    *error = "fault status must be an HTTP status (100..599)";
    return false;
  }
  if (a.stallMs < 0 || a.stallMs > 600000 || a.throttleBytesPerSecond < 0) {
    *error = "fault stallMs must be 0..600000 and throttleBytesPerSecond >= 0";
    return false;
  }
  if (hold < 0 || hold > 4096) {
    *error = "fault holdUntil must be 0..4096";
    return false;
  }
  // The drop fields are off when negative, so a drop after 0 bytes counts as a real fault here,
  // while 0 means off for the others.
  if (status == 0 && a.dropAfterRequestBytes < 0 && a.dropAfterResponseBytes < 0 && a.stallMs == 0 &&
      a.throttleBytesPerSecond == 0 && hold == 0 && !a.withoutCrc64) {
    *error =
        "fault does nothing: give status, dropAfterRequestBytes, dropAfterResponseBytes, stallMs, "
        "throttleBytesPerSecond, holdUntil or withoutCrc64";
    return false;
  }
  // The gate is held by shared pointer because match copies actions: every request that fires this
  // rule must meet at the same gate.
  if (hold > 0) a.hold = std::make_shared<HoldGate>(static_cast<int>(hold));
  r->holdUntil = static_cast<int>(hold);
  // A status given alone still needs a code for the error answer: 503 gets InternalError, 404 gets
  // InvalidArgument.
  if (status != 0 && a.code.empty()) a.code = status >= 500 ? "InternalError" : "InvalidArgument";
  if (status != 0 && a.message.empty()) a.message = "Injected fault.";
  a.status = static_cast<int>(status);
  r->partNumber = static_cast<int>(part);
  r->nth = static_cast<int>(nth);
  r->times = static_cast<int>(times);
  return true;
}

// Takes one rule or an array of them, all or nothing: one bad element returns before rules_ is
// touched.
bool FaultTable::add(const nlohmann::json& spec, std::string* error) {
  std::vector<FaultRule> parsed;
  if (spec.is_array()) {
    for (const auto& j : spec) {
      FaultRule r;
      if (!parseRule(j, &r, error)) return false;
      parsed.push_back(std::move(r));
    }
  } else {
    FaultRule r;
    if (!parseRule(spec, &r, error)) return false;
    parsed.push_back(std::move(r));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& r : parsed) rules_.push_back(std::move(r));
  return true;
}

// Actions already handed out keep their gate alive through the shared pointer, so requests waiting
// there are not disturbed.
void FaultTable::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.clear();
}

// Returns nullopt when no rule fires. Empty strings and part number 0 in a rule match anything.
std::optional<FaultAction> FaultTable::match(const std::string& op, const std::string& bucket,
                                             const std::string& key, int partNumber) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::optional<FaultAction> out;
  for (auto& r : rules_) {
    if ((!r.op.empty() && r.op != op) || (!r.bucket.empty() && r.bucket != bucket) ||
        (!r.key.empty() && r.key != key) || (r.partNumber != 0 && r.partNumber != partNumber))
      continue;
    // Counted before the nth test, and even once the rule is used up. With nth 3 and times 2,
    // matches 1 and 2 only count, 3 and 4 fire, and from 5 on fired has reached times.
    ++r.matched;
    if (r.matched < r.nth || (r.times != 0 && r.fired >= r.times)) continue;
    ++r.fired;
    if (!out) out = FaultAction{};
    const FaultAction& a = r.action;
    // Merging differs by field: the first rule with a status supplies status, code and message
    // together, so they never mix between rules, and the first gate wins too. For drops and
    // throttling the last rule wins, while stalls add up: 200 and 300 ms give 500.
    if (a.status != 0 && out->status == 0) {
      out->status = a.status;
      out->code = a.code;
      out->message = a.message;
    }
    if (a.dropAfterRequestBytes >= 0) out->dropAfterRequestBytes = a.dropAfterRequestBytes;
    if (a.dropAfterResponseBytes >= 0) out->dropAfterResponseBytes = a.dropAfterResponseBytes;
    out->stallMs += a.stallMs;
    if (a.throttleBytesPerSecond > 0) out->throttleBytesPerSecond = a.throttleBytesPerSecond;
    if (a.hold && !out->hold) out->hold = a.hold;
    out->withoutCrc64 = out->withoutCrc64 || a.withoutCrc64;
  }
  return out;
}

// The counters show whether a rule has been reached: matched above 0 with fired at 0 means it is
// still short of its nth match.
nlohmann::json FaultTable::toJson() const {
  std::lock_guard<std::mutex> lock(mutex_);
  nlohmann::json out = nlohmann::json::array();
  for (const auto& r : rules_) {
    out.push_back({{"op", r.op},
                   {"bucket", r.bucket},
                   {"key", r.key},
                   {"partNumber", r.partNumber},
                   {"nth", r.nth},
                   {"times", r.times},
                   {"status", r.action.status},
                   {"code", r.action.code},
                   {"holdUntil", r.holdUntil},
                   {"matched", r.matched},
                   {"fired", r.fired}});
  }
  return out;
}

}  // namespace orvserver

/*
 * Turns a JSON description of a test server into a Scenario, then installs that Scenario's routes
 * on a TestServer. Text goes from LoadScenario to ParseScenario, which hands each list entry to
 * ParseRoute; that picks a parser by the entry's service name, and the parser fills the matching
 * config inside a ScenarioRoute. Parsing stops at the first problem by throwing std::runtime_error
 * with the location of the offending value, such as routes[2].faults. Defaults live in the config
 * structs, so a key that is left out usually keeps what the struct was built with.
 * AddScenarioRoutes runs last and relies on the checks across routes made in ParseScenario.
 */
#include "testbed/server/scenario.h"

#include <json/json.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "testbed/fixtures/package_fixture.h"
#include "testbed/services/delegation_service.h"
#include "testbed/services/log_upload_service.h"

namespace testbed {
namespace {

// Being noreturn lets value-returning parsers such as ParseRangeMode end in a call to this without
// a return statement after it.
[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error("scenario: " + what);
}

// Rejects misspelt keys, which would otherwise be ignored and leave a default in force. It also
// proves that the value is an object, which the later lookups by key depend on. It does not ask
// for any key to be present: a missing one reads as null, and Text or Number then refuses it,
// which is how required keys are enforced.
void OnlyKeys(const Json::Value& object, const std::set<std::string>& allowed,
              const std::string& where) {
  if (!object.isObject())
    Fail(where + " must be an object");
  for (const std::string& key : object.getMemberNames())
    if (!allowed.count(key))
      Fail("unknown key \"" + key + "\" in " + where);
}

std::string Text(const Json::Value& value, const std::string& where) {
  if (!value.isString())
    Fail(where + " must be a string");
  return value.asString();
}

// A negative number, a fraction or null is refused. The test goes by value, not spelling, so
// JsonCpp accepts 2.0 as 2.
uint64_t Number(const Json::Value& value, const std::string& where) {
  if (!value.isUInt64())
    Fail(where + " must be a non-negative integer");
  return value.asUInt64();
}

bool Flag(const Json::Value& value, const std::string& where) {
  if (!value.isBool())
    Fail(where + " must be true or false");
  return value.asBool();
}

// Sets `out` from `object[key]` when the key is present.
template <typename T, typename Parse>
void Optional(const Json::Value& object, const char* key, const std::string& where, T& out,
              Parse parse) {
  // An absent key leaves `out` as it was, so the caller's default survives. A key that is present
  // with null still reaches `parse`, and the scalar parsers here reject null, so null is no way to
  // ask for the default. The location grows by one step, for example routes[0].faults to
  // routes[0].faults.stall_ms.
  if (object.isMember(key))
    out = parse(object[key], where + "." + key);
}

// Makes file names in a scenario relative to the scenario's folder. With base "cases", "a.bin"
// becomes "cases/a.bin", while "/data/a.bin" stays as it is. With an empty base the name is also
// unchanged and so is relative to the working directory.
std::string Resolve(const std::string& name, const std::string& base_folder) {
  if (name.empty() || name.front() == '/' || base_folder.empty())
    return name;
  return base_folder + "/" + name;
}

// Accepts a plain string as shorthand for {"text": ...}. That case has to come first, because
// OnlyKeys would refuse a string for not being an object.
Body ParseBody(const Json::Value& value, const std::string& base, const std::string& where) {
  if (value.isString())
    return Body::Text(value.asString());
  OnlyKeys(value, {"text", "file", "generated"}, where);
  // OnlyKeys has limited the names to these three, so a size of one means exactly one of them is
  // there. The code below can then take `generated` as the remaining case without testing for it.
  if (value.size() != 1)
    Fail(where + " needs exactly one of text, file, generated");
  if (value.isMember("text"))
    return Body::Text(Text(value["text"], where + ".text"));
  if (value.isMember("file"))
    return Body::File(Resolve(Text(value["file"], where + ".file"), base));
  const Json::Value& generated = value["generated"];
  OnlyKeys(generated, {"seed", "size"}, where + ".generated");
  // Both numbers are required: a missing seed or size reads as null, and Number rejects it.
  return Body::Generated(Number(generated["seed"], where + ".generated.seed"),
                         Number(generated["size"], where + ".generated.size"));
}

// The object form is the short one but cannot repeat a name, since ParseScenario rejects duplicate
// keys. The list form keeps the written order and allows repeats, for example two Set-Cookie
// pairs.
Headers ParseHeaders(const Json::Value& value, const std::string& where) {
  Headers headers;
  if (value.isObject()) {
    for (const std::string& name : value.getMemberNames())
      headers.emplace_back(name, Text(value[name], where + "." + name));
  } else if (value.isArray()) {
    for (const Json::Value& pair : value) {
      if (!pair.isArray() || pair.size() != 2)
        Fail(where + " entries must be [name, value]");
      headers.emplace_back(Text(pair[0], where), Text(pair[1], where));
    }
  } else {
    Fail(where + " must be an object or a list of pairs");
  }
  return headers;
}

platform::Timing::Nominal Millis(const Json::Value& value, const std::string& where) {
  return platform::Timing::Nominal(static_cast<int64_t>(Number(value, where)));
}

// Starts from a default Faults and overrides just the keys given, so an empty object yields the
// defaults. The keys ending in _ms go through Millis, the other quantities through Number.
Faults ParseFaults(const Json::Value& value, const std::string& where) {
  OnlyKeys(value,
           {"drop_after", "delay_headers_ms", "stall_after", "stall_ms", "trickle_bytes",
            "trickle_interval_ms", "rate_limit", "endless", "corrupt"},
           where);
  Faults faults;
  Optional(value, "drop_after", where, faults.drop_after, Number);
  Optional(value, "delay_headers_ms", where, faults.delay_headers, Millis);
  Optional(value, "stall_after", where, faults.stall_after, Number);
  Optional(value, "stall_ms", where, faults.stall, Millis);
  Optional(value, "trickle_bytes", where, faults.trickle_bytes, Number);
  Optional(value, "trickle_interval_ms", where, faults.trickle_interval, Millis);
  Optional(value, "rate_limit", where, faults.rate_limit, Number);
  Optional(value, "endless", where, faults.endless, Flag);
  if (value.isMember("corrupt")) {
    const Json::Value& corrupt = value["corrupt"];
    OnlyKeys(corrupt, {"first", "last", "once"}, where + ".corrupt");
    Faults::Corruption corruption;
    // Once `corrupt` is present, first and last are both required, while `once` may be left out.
    // Equal ends such as 5 and 5 pass the check below; 5 and 4 do not.
    corruption.first = Number(corrupt["first"], where + ".corrupt.first");
    corruption.last = Number(corrupt["last"], where + ".corrupt.last");
    Optional(corrupt, "once", where + ".corrupt", corruption.once, Flag);
    if (corruption.last < corruption.first)
      Fail(where + ".corrupt: last is before first");
    // Assigned only after the range has been checked, so `faults.corrupt` stays at its default
    // when the key is absent.
    faults.corrupt = corruption;
  }
  return faults;
}

// The match is exact and case-sensitive, and anything else is an error rather than a fallback. A
// new mode needs a branch here and a mention in the message.
RangeMode ParseRangeMode(const Json::Value& value, const std::string& where) {
  const std::string text = Text(value, where);
  if (text == "honour")
    return RangeMode::kHonour;
  if (text == "whole")
    return RangeMode::kWholeBody;
  if (text == "refuse")
    return RangeMode::kRefuse;
  if (text == "wrong_length")
    return RangeMode::kWrongLength;
  Fail(where + " must be honour, whole, refuse or wrong_length");
}

Acknowledgement ParseAcknowledgement(const Json::Value& value, const std::string& where) {
  const std::string text = Text(value, where);
  if (text == "echo")
    return Acknowledgement::kEcho;
  if (text == "different")
    return Acknowledgement::kDifferent;
  if (text == "upper_case")
    return Acknowledgement::kUpperCase;
  if (text == "missing")
    return Acknowledgement::kMissing;
  Fail(where + " must be echo, different, upper_case or missing");
}

std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  return Json::writeString(writer, value);
}

// A text, or any other JSON value written compactly.
std::string TextOrJson(const Json::Value& value) {
  // Strings bypass the writer because it would put quotes around them: "abc" gives the three
  // characters abc, while an object or a number gives its JSON form.
  return value.isString() ? value.asString() : CompactJson(value);
}

std::vector<std::string> Texts(const Json::Value& value, const std::string& where) {
  if (!value.isArray())
    Fail(where + " must be a list");
  std::vector<std::string> texts;
  for (Json::ArrayIndex i = 0; i < value.size(); ++i)
    texts.push_back(Text(value[i], where + "[" + std::to_string(i) + "]"));
  return texts;
}

// Flattens an object of paths, each with a list of answers, into one list of pairs. For {"/token":
// [{"status": 500}, {"status": 200}]} the result is two pairs, both for /token, with 500 first.
// The order within a path is kept, and AddScenarioRoutes passes the answers on in that order. A
// path with an empty list adds nothing.
std::vector<std::pair<std::string, ScriptedAnswer>> ParseAnswers(const Json::Value& value,
                                                                 const std::string& where) {
  if (!value.isObject())
    Fail(where + " must be an object of paths");
  std::vector<std::pair<std::string, ScriptedAnswer>> answers;
  for (const std::string& path : value.getMemberNames()) {
    const std::string at = where + "." + path;
    if (path.empty() || path.front() != '/')
      Fail(at + ": a path must start with /");
    if (!value[path].isArray())
      Fail(at + " must be a list");
    for (Json::ArrayIndex i = 0; i < value[path].size(); ++i) {
      const Json::Value& entry = value[path][i];
      const std::string here = at + "[" + std::to_string(i) + "]";
      OnlyKeys(entry,
               {"status", "body", "content_type", "headers", "faults", "times", "grant_type"},
               here);
      ScriptedAnswer answer;
      if (entry.isMember("status")) {
        const uint64_t status = Number(entry["status"], here + ".status");
        // The range is tested on the 64-bit value before it is narrowed to int. Otherwise
        // 4294967496, which is 2^32 + 200, could pass as 200 after the cast. The other parsers
        // that make this check do it in the same order for the same reason.
        if (status < 100 || status > 999)
          Fail(here + ".status must be an HTTP status");
        answer.status = static_cast<int>(status);
      }
      // An object can be written directly as the body; it is sent as compact JSON, so the spacing
      // used in the scenario is not preserved.
      if (entry.isMember("body"))
        answer.body = TextOrJson(entry["body"]);
      Optional(entry, "content_type", here, answer.content_type, Text);
      if (entry.isMember("headers"))
        answer.headers = ParseHeaders(entry["headers"], here + ".headers");
      Optional(entry, "faults", here, answer.faults, ParseFaults);
      Optional(entry, "times", here, answer.times, Number);
      Optional(entry, "grant_type", here, answer.grant_type, Text);
      answers.emplace_back(path, std::move(answer));
    }
  }
  return answers;
}

// IdentityUserTextFields pairs each JSON key with a pointer to a member of IdentityUser. The same
// table extends the allowed keys and drives the assignments, so a text field added there is
// accepted and stored without a change here. The list fields are handled by hand and need both
// steps.
IdentityUser ParseUser(const Json::Value& value, const std::string& where) {
  std::set<std::string> keys = {"userId", "organisations", "serviceAccounts"};
  for (const auto& [key, field] : IdentityUserTextFields())
    keys.insert(key);
  OnlyKeys(value, keys, where);
  IdentityUser user;
  // The one required key of a user. An empty id is refused too, because in ParseIdentity an empty
  // automatic_user means that no user was named.
  user.userId = Text(value["userId"], where + ".userId");
  if (user.userId.empty())
    Fail(where + ".userId must not be empty");
  for (const auto& [key, field] : IdentityUserTextFields())
    if (value.isMember(key))
      user.*field = Text(value[key], where + "." + key);
  if (value.isMember("organisations"))
    user.organisations = Texts(value["organisations"], where + ".organisations");
  if (value.isMember("serviceAccounts")) {
    const Json::Value& accounts = value["serviceAccounts"];
    if (!accounts.isArray())
      Fail(where + ".serviceAccounts must be a list");
    for (Json::ArrayIndex i = 0; i < accounts.size(); ++i) {
      const std::string here = where + ".serviceAccounts[" + std::to_string(i) + "]";
      OnlyKeys(accounts[i], {"serviceLevel", "serviceCode"}, here);
      // The two values are passed by position, so their order here has to follow that of the
      // account type.
      user.serviceAccounts.push_back({Text(accounts[i]["serviceLevel"], here + ".serviceLevel"),
                                      Text(accounts[i]["serviceCode"], here + ".serviceCode")});
    }
  }
  return user;
}

// Does not check for unknown keys itself: ParseSignInServiceRoute has already done so with the
// identity entry of its table. A key read here must therefore be listed there as well, or the
// scenario is refused before this runs.
IdentityConfig ParseIdentity(const Json::Value& value, const std::string& where) {
  IdentityConfig config;
  if (value.isMember("clients")) {
    const Json::Value& clients = value["clients"];
    if (!clients.isArray())
      Fail(where + ".clients must be a list");
    // A given list replaces the default clients instead of adding to them, so "clients": [] leaves
    // none. The users below work the same way.
    config.clients.clear();
    for (Json::ArrayIndex i = 0; i < clients.size(); ++i) {
      const std::string here = where + ".clients[" + std::to_string(i) + "]";
      OnlyKeys(clients[i], {"id", "secret"}, here);
      config.clients.push_back(
          {Text(clients[i]["id"], here + ".id"), Text(clients[i]["secret"], here + ".secret")});
    }
  }
  if (value.isMember("users")) {
    const Json::Value& users = value["users"];
    if (!users.isArray())
      Fail(where + ".users must be a list");
    config.users.clear();
    for (Json::ArrayIndex i = 0; i < users.size(); ++i)
      config.users.push_back(ParseUser(users[i], where + ".users[" + std::to_string(i) + "]"));
  }
  Optional(value, "automatic_user", where, config.automatic_user, Text);
  // This has to follow the parsing of users, since the name is looked up in the final list: the
  // given users, or the defaults if none were given. The check also covers a default
  // automatic_user, not just one set by the scenario.
  if (!config.automatic_user.empty() &&
      std::none_of(config.users.begin(), config.users.end(),
                   [&](const IdentityUser& u) { return u.userId == config.automatic_user; }))
    Fail(where + ".automatic_user names no user");
  Optional(value, "authorize_error", where, config.authorize_error, Text);
  // Three cases differ here, which is why Optional is not used: an absent key keeps the default,
  // null clears the value, and a number sets it. Optional with Number would reject the null.
  if (value.isMember("expires_in_ms")) {
    if (value["expires_in_ms"].isNull())
      config.expires_in_ms.reset();
    else
      config.expires_in_ms = Number(value["expires_in_ms"], where + ".expires_in_ms");
  }
  Optional(value, "profile_cache_control", where, config.profile_cache_control, Text);
  return config;
}

// The routes of the sign-in services, whose keys depend on the service.
ScenarioRoute ParseSignInServiceRoute(const Json::Value& value, const std::string& service,
                                      const std::string& where) {
  // Has to hold the same service names as IsSignInService, because ParseRoute sends those names
  // here and `at` below throws for one that is not in the table. An empty set means that the
  // service takes nothing but the shared keys.
  static const std::map<std::string, std::set<std::string>> kKeys = {
      {"identity",
       {"clients", "users", "automatic_user", "authorize_error", "expires_in_ms",
        "profile_cache_control"}},
      {"signin_workflow", {"documents"}},
      {"delegation", {}},
      {"log_upload", {"path", "status"}},
      {"signin_redirect", {"path"}},
  };
  std::set<std::string> allowed = kKeys.at(service);
  allowed.insert({"service", "answers"});
  OnlyKeys(value, allowed, where);
  ScenarioRoute route;
  route.service = service;
  // These defaults are set before `path` is read, so that a path in the scenario overrides them.
  if (service == "log_upload")
    route.path = kLogUploadPath;
  if (service == "signin_redirect")
    route.path = "/";
  Optional(value, "path", where, route.path, Text);
  // Services such as identity and delegation take no path key, so an empty path is let through
  // here, unlike in the parsers for the other services.
  if (!route.path.empty() && route.path.front() != '/')
    Fail(where + ".path must start with /");
  // Of the services in the table only log_upload allows this key. The value travels in
  // `route.reply`, from which AddScenarioRoutes passes it to the log upload service.
  if (value.isMember("status")) {
    const uint64_t status = Number(value["status"], where + ".status");
    if (status < 100 || status > 999)
      Fail(where + ".status must be an HTTP status");
    route.reply.status = static_cast<int>(status);
  }
  if (service == "identity")
    route.identity = ParseIdentity(value, where);
  if (value.isMember("documents")) {
    const Json::Value& documents = value["documents"];
    if (!documents.isObject())
      Fail(where + ".documents must be an object of paths");
    for (const std::string& path : documents.getMemberNames()) {
      // The accepted names are the four route constants of the workflow service, so a mistyped
      // path is reported here instead of being stored as a document under a route the service does
      // not have.
      if (path != kWorkflowErrorNotificationPath && path != kWorkflowManageAccountPath &&
          path != kWorkflowAlternateUserPath && path != kWorkflowAdhocPath)
        Fail(where + ".documents: \"" + path + "\" is no route of the workflow service");
      route.workflow.documents[path] = TextOrJson(documents[path]);
    }
  }
  if (value.isMember("answers"))
    route.answers = ParseAnswers(value["answers"], where + ".answers");
  return route;
}

ScenarioRoute ParsePackageServiceRoute(const Json::Value& value, const std::string& base,
                                       const std::string& where) {
  OnlyKeys(value,
           {"service", "path", "applications", "lct_application", "lct", "status", "empty_body",
            "faults", "cdn_host"},
           where);
  ScenarioRoute route;
  route.service = "package_service";
  PackageServiceConfig& config = route.package_service;
  Optional(value, "path", where, config.path, Text);
  // Runs whether or not the key was given, so the default path is held to the same rule.
  if (config.path.empty() || config.path.front() != '/')
    Fail(where + ".path must start with /");
  if (value.isMember("applications")) {
    // The config holds text, not a Body, so the content is read in full while parsing: a string of
    // the body's size is made first and then filled from offset 0. An inline text, a file and
    // generated data all end up the same way.
    const Body body = ParseBody(value["applications"], base, where + ".applications");
    std::string text(body.size(), '\0');
    body.Read(0, text.data(), text.size());
    config.applications = text;
  }
  Optional(value, "lct_application", where, config.lct_application, Text);
  if (value.isMember("lct")) {
    const std::string lct = Text(value["lct"], where + ".lct");
    if (lct == "when_asked")
      config.lct = PackageServiceConfig::Lct::kWhenAsked;
    else if (lct == "always")
      config.lct = PackageServiceConfig::Lct::kAlways;
    else if (lct == "never")
      config.lct = PackageServiceConfig::Lct::kNever;
    else
      Fail(where + ".lct must be when_asked, always or never");
  }
  if (value.isMember("status")) {
    const uint64_t status = Number(value["status"], where + ".status");
    if (status < 100 || status > 999)
      Fail(where + ".status must be an HTTP status");
    config.status = static_cast<int>(status);
  }
  Optional(value, "empty_body", where, config.empty_body, Flag);
  Optional(value, "faults", where, config.faults, ParseFaults);
  Optional(value, "cdn_host", where, config.cdn_host, Text);
  if (config.cdn_host.empty())
    Fail(where + ".cdn_host must name a host");
  // Copied once the config is final. The package service itself is set up from `package_service`
  // alone, so a change to `route.path` would not move it.
  route.path = config.path;
  return route;
}

ScenarioRoute ParseDownloadNetworkRoute(const Json::Value& value, const std::string& base,
                                        const std::string& where) {
  OnlyKeys(value, {"service", "work_folder", "packages", "health_status", "health_faults"}, where);
  ScenarioRoute route;
  route.service = "download_network";
  route.path = kHealthCheckPath;
  DownloadNetworkConfig& config = route.download_network;
  // Required, and resolved before the packages are read because the path for fake_qfx content is
  // built from it.
  config.work_folder = Resolve(Text(value["work_folder"], where + ".work_folder"), base);
  if (value.isMember("packages")) {
    const Json::Value& packages = value["packages"];
    if (!packages.isArray())
      Fail(where + ".packages must be a list");
    for (Json::ArrayIndex i = 0; i < packages.size(); ++i) {
      const std::string here = where + ".packages[" + std::to_string(i) + "]";
      const Json::Value& item = packages[i];
      OnlyKeys(item, {"name", "source", "path", "absolute_asset", "manifest_status", "faults"},
               here);
      NetworkPackage package;
      package.name = Text(item["name"], here + ".name");
      const std::string source = Text(item["source"], here + ".source");
      // The stand-in's content is made where the packages are built.
      package.source = source == "fake_qfx" ? config.work_folder + "/" + package.name + "-content"
                                            : Resolve(source, base);
      // This happens during parsing, not when routes are added, so loading a scenario with such a
      // package does more than read JSON.
      if (source == "fake_qfx")
        MakeRuvidContent(package.source);
      Optional(item, "path", here, package.path, Text);
      Optional(item, "absolute_asset", here, package.absolute_asset, Flag);
      if (item.isMember("manifest_status"))
        package.manifest_status = static_cast<int>(Number(item["manifest_status"], here));
      Optional(item, "faults", here, package.faults, ParseFaults);
      config.packages.push_back(package);
    }
  }
  if (value.isMember("health_status"))
    config.health_status = static_cast<int>(Number(value["health_status"], where));
  Optional(value, "health_faults", where, config.health_faults, ParseFaults);
  return route;
}

ScenarioRoute ParseCatalogueRoute(const Json::Value& value, const std::string& base,
                                  const std::string& where) {
  OnlyKeys(value, {"service", "path", "replies", "scripts", "status", "empty_body", "faults"},
           where);
  ScenarioRoute route;
  route.service = "catalogue";
  CatalogueConfig& config = route.catalogue;
  Optional(value, "path", where, config.path, Text);
  if (config.path.empty() || config.path.front() != '/')
    Fail(where + ".path must start with /");
  if (value.isMember("replies")) {
    const Json::Value& replies = value["replies"];
    if (!replies.isObject())
      Fail(where + ".replies must be an object");
    for (const std::string& code : replies.getMemberNames()) {
      const Body body = ParseBody(replies[code], base, where + ".replies." + code);
      std::string text(body.size(), '\0');
      body.Read(0, text.data(), text.size());
      // Entries are added to the default replies or replace those with the same code; the other
      // defaults stay.
      config.replies[code] = text;
    }
  }
  // Scripts come after replies because each one is tried against the finished set. With no replies
  // at all, any script is refused.
  if (value.isMember("scripts")) {
    const Json::Value& scripts = value["scripts"];
    if (!scripts.isObject())
      Fail(where + ".scripts must be an object");
    for (const std::string& version : scripts.getMemberNames()) {
      const Body body = ParseBody(scripts[version], base, where + ".scripts." + version);
      std::string text(body.size(), '\0');
      body.Read(0, text.data(), text.size());
      config.scripts[version] = text;
      bool found = false;
      for (const auto& [code, reply] : config.replies) {
        // A trial on a copy: just the result of AddCompatibilityScript matters here, and the
        // edited XML is thrown away. `config.replies` stays as given, and the script itself is
        // kept in `config.scripts`.
        std::string xml = reply;
        // The call stands to the left of ||, so every reply is tried even after one has matched. A
        // single match is enough for the version to count as found.
        found = AddCompatibilityScript(xml, version, text) || found;
      }
      if (!found)
        Fail(where + ".scripts." + version + ": no reply holds a product of that version");
    }
  }
  if (value.isMember("status")) {
    const uint64_t status = Number(value["status"], where + ".status");
    if (status < 100 || status > 999)
      Fail(where + ".status must be an HTTP status");
    config.status = static_cast<int>(status);
  }
  Optional(value, "empty_body", where, config.empty_body, Flag);
  Optional(value, "faults", where, config.faults, ParseFaults);
  route.path = config.path;
  return route;
}

// `reply` is taken by value and carries the caller's defaults: keys that are present overwrite it,
// and the changed copy is returned. This lets each content route bring its own defaults.
ContentReply ParseContentReply(const Json::Value& value, const std::string& base,
                               const std::string& where, ContentReply reply) {
  OnlyKeys(value, {"status", "body", "content_type", "faults"}, where);
  if (value.isMember("status")) {
    const uint64_t status = Number(value["status"], where + ".status");
    if (status < 100 || status > 999)
      Fail(where + ".status must be an HTTP status");
    reply.status = static_cast<int>(status);
  }
  if (value.isMember("body")) {
    const Body body = ParseBody(value["body"], base, where + ".body");
    reply.body.assign(body.size(), '\0');
    body.Read(0, reply.body.data(), reply.body.size());
  }
  Optional(value, "content_type", where, reply.content_type, Text);
  Optional(value, "faults", where, reply.faults, ParseFaults);
  return reply;
}

ScenarioRoute ParseFeatureServiceRoute(const Json::Value& value, const std::string& base,
                                       const std::string& where) {
  OnlyKeys(value, {"service", "path", "status", "body", "content_type", "faults"}, where);
  ScenarioRoute route;
  route.service = "feature_service";
  route.path = kFeatureServicePath;
  Optional(value, "path", where, route.path, Text);
  if (route.path.empty() || route.path.front() != '/')
    Fail(where + ".path must start with /");
  // ParseContentReply allows only the reply's own keys, so service and path are removed from a
  // copy first. `where` is passed unchanged, and errors still point at the route as written.
  Json::Value reply = value;
  reply.removeMember("service");
  reply.removeMember("path");
  // The reply is stored in the `onboarding` slot of the content config, which AddScenarioRoutes
  // reads back for this service. XML is the content type unless the scenario gives another.
  route.content.onboarding =
      ParseContentReply(reply, base, where, {.content_type = "application/xml"});
  return route;
}

// Each of the three replies starts from its own default in the config. Leaving one out keeps that
// default reply; it does not remove the route from the config.
ScenarioRoute ParseContentServiceRoute(const Json::Value& value, const std::string& base,
                                       const std::string& where) {
  OnlyKeys(value, {"service", "onboarding", "questionnaire", "answers"}, where);
  ScenarioRoute route;
  route.service = "content_service";
  route.path = kOnboardingPath;
  ContentServiceConfig& config = route.content;
  if (value.isMember("onboarding"))
    config.onboarding =
        ParseContentReply(value["onboarding"], base, where + ".onboarding", config.onboarding);
  if (value.isMember("questionnaire"))
    config.questionnaire = ParseContentReply(value["questionnaire"], base, where + ".questionnaire",
                                             config.questionnaire);
  if (value.isMember("answers"))
    config.answers = ParseContentReply(value["answers"], base, where + ".answers", config.answers);
  return route;
}

bool IsSignInService(const std::string& service) {
  return service == "identity" || service == "signin_workflow" || service == "delegation" ||
         service == "log_upload" || service == "signin_redirect";
}

// Dispatches on the service name and handles plain routes, hosted_events and ingest itself. The
// isObject tests come first because JsonCpp does not allow lookup by key on a string or number. A
// value that is no object falls through to OnlyKeys, which reports it with its location.
ScenarioRoute ParseRoute(const Json::Value& value, const std::string& base,
                         const std::string& where) {
  if (value.isObject() && value["service"].isString() &&
      IsSignInService(value["service"].asString()))
    return ParseSignInServiceRoute(value, value["service"].asString(), where);
  if (value.isObject() && value["service"] == "package_service")
    return ParsePackageServiceRoute(value, base, where);
  if (value.isObject() && value["service"] == "download_network")
    return ParseDownloadNetworkRoute(value, base, where);
  if (value.isObject() && value["service"] == "catalogue")
    return ParseCatalogueRoute(value, base, where);
  if (value.isObject() && value["service"] == "feature_service")
    return ParseFeatureServiceRoute(value, base, where);
  if (value.isObject() && value["service"] == "content_service")
    return ParseContentServiceRoute(value, base, where);
  OnlyKeys(value,
           {"path", "method", "status", "headers", "body", "content_type", "etag", "last_modified",
            "gzip", "omit_content_length", "ranges", "redirect", "cookie_echo", "faults", "service",
            "acknowledgement"},
           where);
  ScenarioRoute route;
  route.path = Text(value["path"], where + ".path");
  if (route.path.empty() || route.path.front() != '/')
    Fail(where + ".path must start with /");
  Reply& reply = route.reply;
  Optional(value, "method", where, route.method, Text);
  // Read before status and headers so that both can build on it. A redirect alone answers 302;
  // with "status": 307 it keeps the Location header and answers 307. The headers below are
  // appended, so they do not displace Location.
  if (value.isMember("redirect")) {
    reply.status = 302;
    reply.headers.emplace_back("Location", Text(value["redirect"], where + ".redirect"));
  }
  if (value.isMember("status")) {
    const uint64_t status = Number(value["status"], where + ".status");
    if (status < 100 || status > 999)
      Fail(where + ".status must be an HTTP status");
    reply.status = static_cast<int>(status);
  }
  if (value.isMember("headers")) {
    Headers headers = ParseHeaders(value["headers"], where + ".headers");
    reply.headers.insert(reply.headers.end(), headers.begin(), headers.end());
  }
  if (value.isMember("body"))
    reply.body = ParseBody(value["body"], base, where + ".body");
  Optional(value, "content_type", where, reply.content_type, Text);
  Optional(value, "etag", where, reply.etag, Text);
  Optional(value, "last_modified", where, reply.last_modified, Text);
  Optional(value, "gzip", where, reply.gzip, Flag);
  Optional(value, "omit_content_length", where, reply.omit_content_length, Flag);
  Optional(value, "ranges", where, reply.ranges, ParseRangeMode);
  Optional(value, "cookie_echo", where, route.cookie_echo, Flag);
  Optional(value, "faults", where, reply.faults, ParseFaults);
  Optional(value, "service", where, route.service, Text);
  // An unknown service name gets this far only if its other keys suit a plain route and it has a
  // path; otherwise one of the earlier checks reports first. An empty name means a plain route.
  if (!route.service.empty() && route.service != "hosted_events" && route.service != "ingest")
    Fail(where +
         ".service must be hosted_events, ingest, identity, signin_workflow, delegation, "
         "log_upload, signin_redirect, package_service, download_network, catalogue, "
         "feature_service or content_service");
  Optional(value, "acknowledgement", where, route.acknowledgement, ParseAcknowledgement);
  return route;
}

}  // namespace

// `base_folder` is used just to resolve the file names inside the scenario; it may be empty, which
// leaves them relative to the working directory.
Scenario ParseScenario(const std::string& json, const std::string& base_folder) {
  Json::CharReaderBuilder builder;
  // By default JsonCpp lets the last of two equal keys win without a word, which would hide a
  // reply or path written twice.
  builder["rejectDupKeys"] = true;
  Json::Value root;
  std::string errors;
  std::istringstream in(json);
  if (!Json::parseFromStream(builder, in, &root, &errors))
    Fail("not valid JSON: " + errors);
  OnlyKeys(root, {"tls", "expired_certificate", "record", "routes"}, "the scenario");
  Scenario scenario;
  if (root.isMember("tls"))
    scenario.options.tls = Flag(root["tls"], "tls");
  if (root.isMember("expired_certificate"))
    scenario.options.expired_certificate = Flag(root["expired_certificate"], "expired_certificate");
  if (root.isMember("record"))
    scenario.options.record_file = Resolve(Text(root["record"], "record"), base_folder);
  if (root.isMember("routes")) {
    if (!root["routes"].isArray())
      Fail("routes must be a list");
    for (Json::ArrayIndex i = 0; i < root["routes"].size(); ++i)
      scenario.routes.push_back(
          ParseRoute(root["routes"][i], base_folder, "routes[" + std::to_string(i) + "]"));
  }
  // These rules concern the routes as a whole, so they wait until the full list is parsed. The
  // identity service may stand anywhere in the list, even after the services that need it, since
  // AddScenarioRoutes looks for it first.
  auto count = [&](const char* service) {
    return std::count_if(scenario.routes.begin(), scenario.routes.end(),
                         [&](const ScenarioRoute& r) { return r.service == service; });
  };
  if (count("identity") > 1)
    Fail("more than one identity service");
  // AddScenarioRoutes hands its identity pointer to these two services, and the pointer would be
  // null without an identity route. A Scenario built by hand has to keep this rule as well.
  if (count("identity") == 0 && (count("signin_workflow") > 0 || count("delegation") > 0))
    Fail("the signin_workflow and delegation services need an identity service");
  return scenario;
}

// The file's own folder becomes the base for names inside it: "cases/a.json" gives "cases", and a
// bare "a.json" gives an empty base.
Scenario LoadScenario(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    Fail("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  return ParseScenario(text.str(), std::filesystem::path(path).parent_path().string());
}

// Goes through the routes twice: first for the identity service alone, then for the rest in list
// order.
void AddScenarioRoutes(const Scenario& scenario, TestServer& server) {
  auto script = [](ScriptedService& service, const ScenarioRoute& route) {
    for (const auto& [path, answer] : route.answers)
      service.Script(path, answer);
  };
  // The identity service first: the workflow and delegation services ask it about tokens.
  std::shared_ptr<IdentityService> identity;
  for (const ScenarioRoute& route : scenario.routes) {
    if (route.service == "identity") {
      identity = AddIdentityService(server, route.identity);
      script(*identity, route);
    }
  }
  for (const ScenarioRoute& route : scenario.routes) {
    // Built for each route, but only the hosted_events and ingest branches use it. It takes the
    // status and faults from the reply; the reply's body and headers play no part for those two.
    const EventServiceBehaviour behaviour{route.reply.status, route.acknowledgement,
                                          route.reply.faults};
    if (route.service == "identity")
      continue;
    // Only the services wrapped in `script` receive scripted answers. The last two branches are
    // for routes without a service: cookie_echo wins over the reply and uses nothing but the path,
    // and otherwise the reply is registered under its method and path. A service name with no
    // branch here would also end up as a plain route, so a new service needs a branch both here
    // and in ParseRoute.
    if (route.service == "signin_workflow")
      script(*AddSignInWorkflowService(server, identity, route.workflow), route);
    else if (route.service == "delegation")
      script(*AddDelegationService(server, identity), route);
    else if (route.service == "log_upload")
      script(*AddLogUploadService(server, route.reply.status, route.path), route);
    else if (route.service == "signin_redirect")
      AddSignInRedirectPage(server, route.path);
    else if (route.service == "hosted_events")
      AddHostedEventRoute(server, behaviour, route.path);
    else if (route.service == "ingest")
      AddIngestRoute(server, behaviour, route.path);
    else if (route.service == "package_service")
      AddPackageServiceRoute(server, route.package_service);
    else if (route.service == "download_network")
      AddDownloadNetwork(server, route.download_network);
    else if (route.service == "catalogue")
      AddCatalogueRoute(server, route.catalogue);
    else if (route.service == "feature_service")
      AddFeatureServiceRoute(server, route.content.onboarding, route.path);
    else if (route.service == "content_service")
      AddContentServiceRoutes(server, route.content);
    else if (route.cookie_echo)
      server.AddCookieEcho(route.path);
    else
      server.AddRoute(route.method, route.path, route.reply);
  }
}

}  // namespace testbed

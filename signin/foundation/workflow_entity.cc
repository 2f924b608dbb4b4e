/*
 * Turns workflow documents in JSON into WorkflowEntity objects and back. Parse hands the parsed
 * root to WorkflowReader, which reads one level, calls itself for a nested postAuthWorkflow and
 * then completes that one from the document around it; writing walks the same nesting through
 * EntityJson. An unreadable text member fails its level, whereas unusable dimensions, initialAuth
 * or nested workflows are merely left out. Exceptions raised while reading or writing stop at
 * Parse and Serialize, which report failure through a bool.
 */
#include "signin/foundation/workflow_entity.h"

#include <strings.h>

#include <json/json.h>

#include "signin/foundation/json_text.h"

namespace talvo::kvl::internal {

WorkflowEntity::WorkflowEntity(std::string type, std::string version, std::string instanceId,
                               std::string id, std::string entryUrl,
                               std::string unauthenticatedEntryUrl, std::string interceptUrl,
                               bool chainedWorkflow, WorkflowAbortAction onAbort,
                               std::unique_ptr<InitialAuth> initialAuth, std::string initialContent,
                               std::unique_ptr<WorkflowDimensions> minDimensions,
                               std::unique_ptr<WorkflowDimensions> maxDimensions,
                               std::unique_ptr<WorkflowDimensions> initialDimensions,
                               std::shared_ptr<WorkflowEntity> postAuthWorkflow)
    : type_(std::move(type)),
      version_(std::move(version)),
      id_(std::move(id)),
      instanceId_(std::move(instanceId)),
      entryUrl_(std::move(entryUrl)),
      unauthenticatedEntryUrl_(std::move(unauthenticatedEntryUrl)),
      interceptUrl_(std::move(interceptUrl)),
      chainedWorkflow_(chainedWorkflow),
      onAbort_(onAbort),
      initialAuth_(std::move(initialAuth)),
      initialContent_(std::move(initialContent)),
      minDimensions_(std::move(minDimensions)),
      maxDimensions_(std::move(maxDimensions)),
      initialDimensions_(std::move(initialDimensions)),
      postAuthWorkflow_(std::move(postAuthWorkflow)) {}

// An initialAuth that was read can still have an empty client id or scope, so a non-null pointer
// alone is not enough. The response type plays no part in the answer.
bool WorkflowEntity::HasInitialAuth() const {
  return !entryUrl_.empty() && initialAuth_ && !initialAuth_->GetClientId().empty() &&
         !initialAuth_->GetScope().empty();
}

// Reads one document level; a false result fails the level it was read at.
class WorkflowReader {
 public:
  static std::shared_ptr<WorkflowEntity> Read(const Json::Value& root) {
    // Null is read on like an object; an array or a scalar fails the level.
    if (!root.isObject() && !root.isNull())
      return nullptr;
    // Starts from the values that missing members keep: not chained, ABORT and no nested objects.
    auto entity = std::make_shared<WorkflowEntity>("", "", "", "", "", "", "", false,
                                                   WorkflowAbortAction::ABORT, nullptr, "", nullptr,
                                                   nullptr, nullptr, nullptr);
    WorkflowEntity& e = *entity;
    if (!Text(root, "type", e.type_) || !Text(root, "id", e.id_) ||
        !Text(root, "instanceId", e.instanceId_) || !Text(root, "version", e.version_) ||
        !Text(root, "entryUrl", e.entryUrl_) ||
        !Text(root, "unauthenticatedEntryUrl", e.unauthenticatedEntryUrl_) ||
        !Text(root, "interceptUrl", e.interceptUrl_))
      return nullptr;

    if (const Json::Value* chained = FindJsonMember(root, "chainedWorkflow")) {
      // Numbers, booleans and null go on to asBool, where 0 and null give false; a text such as
      // "true" fails the level.
      if (chained->isString() || chained->isArray() || chained->isObject())
        return nullptr;
      e.chainedWorkflow_ = chained->asBool();
    }

    // An absent member keeps ABORT and an unreadable one fails the level, while an unknown word is
    // accepted and gives ABORT.
    if (FindJsonMember(root, "onAbort")) {
      std::string onAbort;
      if (!Text(root, "onAbort", onAbort))
        return nullptr;
      e.onAbort_ = AbortAction(onAbort);
    }

    // A null result does not tell a missing initialAuth from a malformed one, and neither fails
    // the level.
    e.initialAuth_ = ReadInitialAuth(root);
    if (!Text(root, "initialContent", e.initialContent_))
      return nullptr;
    e.initialDimensions_ = ReadDimensions(root, "initialDimensions");
    e.minDimensions_ = ReadDimensions(root, "minDimensions");
    e.maxDimensions_ = ReadDimensions(root, "maxDimensions");

    const Json::Value* post = FindJsonMember(root, "postAuthWorkflow");
    if (post && post->isObject()) {
      // The nested level is read whole, deeper levels included, before it takes anything from this
      // one. A third level therefore inherits what the second's own document says, not what the
      // second inherits afterwards. If the nested level cannot be read, the outer workflow stands
      // without it.
      e.postAuthWorkflow_ = Read(*post);
      if (e.postAuthWorkflow_)
        CompleteFromOuter(*e.postAuthWorkflow_, e, FindJsonMember(*post, "onAbort") != nullptr);
    }
    return entity;
  }

 private:
  // A missing member leaves `text` empty.
  static bool Text(const Json::Value& object, const char* name, std::string& text) {
    const Json::Value* member = FindJsonMember(object, name);
    if (!member) {
      text.clear();
      return true;
    }
    return JsonScalarText(*member, text);
  }

  static WorkflowAbortAction AbortAction(const std::string& text) {
    if (strcasecmp(text.c_str(), "CONTINUE") == 0)
      return WorkflowAbortAction::CONTINUE;
    if (strcasecmp(text.c_str(), "RETRY") == 0)
      return WorkflowAbortAction::RETRY;
    return WorkflowAbortAction::ABORT;
  }

  static std::unique_ptr<InitialAuth> ReadInitialAuth(const Json::Value& root) {
    const Json::Value* auth = FindJsonMember(root, "initialAuth");
    if (!auth || !auth->isObject())
      return nullptr;
    std::string clientId, scope, responseType = "token";
    if (!Text(*auth, "clientId", clientId) || !Text(*auth, "scope", scope))
      return nullptr;
    // Text would clear the default "token" for a missing member, so presence is tested first.
    if (FindJsonMember(*auth, "responseType") && !Text(*auth, "responseType", responseType))
      return nullptr;
    return std::make_unique<InitialAuth>(std::move(clientId), std::move(scope),
                                         std::move(responseType));
  }

  static std::unique_ptr<WorkflowDimensions> ReadDimensions(const Json::Value& root,
                                                            const char* name) {
    const Json::Value* dimensions = FindJsonMember(root, name);
    if (!dimensions || !dimensions->isObject())
      return nullptr;
    // A missing side stays 0, so {"width": 400} gives 400 by 0, while a side that JsonInt32
    // refuses drops the whole pair.
    int32_t width = 0, height = 0;
    const Json::Value* w = FindJsonMember(*dimensions, "width");
    const Json::Value* h = FindJsonMember(*dimensions, "height");
    if ((w && !JsonInt32(*w, width)) || (h && !JsonInt32(*h, height)))
      return nullptr;
    return std::make_unique<WorkflowDimensions>(width, height);
  }

  // Inner and outer workflow each own their dimensions through a unique_ptr, so the inner one
  // needs an object of its own.
  static std::unique_ptr<WorkflowDimensions> Copy(const WorkflowDimensions& dimensions) {
    return std::make_unique<WorkflowDimensions>(dimensions);
  }

  // The nested workflow takes the identity, the dimensions and (unless it has
  // its own member) the abort action of the document around it; its entry,
  // authentication and content are its own.
  static void CompleteFromOuter(WorkflowEntity& inner, const WorkflowEntity& outer,
                                bool innerHasOnAbort) {
    // An empty text counts as missing: an inner id of "" takes the outer id.
    auto inherit = [](std::string& mine, const std::string& theirs) {
      if (mine.empty())
        mine = theirs;
    };
    inherit(inner.type_, outer.type_);
    inherit(inner.id_, outer.id_);
    inherit(inner.instanceId_, outer.instanceId_);
    inherit(inner.version_, outer.version_);
    inherit(inner.interceptUrl_, outer.interceptUrl_);
    // Unlike the texts, outer dimensions replace the inner ones even when the inner document has
    // its own; the inner ones stay just where the outer has none.
    if (outer.initialDimensions_)
      inner.initialDimensions_ = Copy(*outer.initialDimensions_);
    if (outer.minDimensions_)
      inner.minDimensions_ = Copy(*outer.minDimensions_);
    if (outer.maxDimensions_)
      inner.maxDimensions_ = Copy(*outer.maxDimensions_);
    // Presence decides, not the value, because an absent member and an explicit ABORT leave the
    // same onAbort_.
    if (!innerHasOnAbort)
      inner.onAbort_ = outer.onAbort_;
  }
};

std::shared_ptr<WorkflowEntity> WorkflowEntity::Parse(const std::string& text, bool& ok) {
  ok = true;
  std::shared_ptr<WorkflowEntity> entity;
  // The JSON library can throw, for example on a conversion it does not support; such a document
  // is reported like any other that cannot be read.
  try {
    Json::Value root;
    if (ParseJsonText(text, root))
      entity = WorkflowReader::Read(root);
  } catch (...) {
    entity = nullptr;
  }
  // On return, ok is true exactly when there is an entity.
  if (!entity)
    ok = false;
  return entity;
}

namespace {

Json::Value DimensionsJson(const WorkflowDimensions& dimensions) {
  Json::Value value(Json::objectValue);
  value["width"] = dimensions.GetWidth();
  value["height"] = dimensions.GetHeight();
  return value;
}

const char* AbortActionText(WorkflowAbortAction action) {
  switch (action) {
    case WorkflowAbortAction::CONTINUE:
      return "CONTINUE";
    case WorkflowAbortAction::RETRY:
      return "RETRY";
    // ABORT leaves the switch, so that the return below also answers for a value outside the
    // enumeration.
    case WorkflowAbortAction::ABORT:
      break;
  }
  return "ABORT";
}

Json::Value EntityJson(const WorkflowEntity& entity) {
  Json::Value root(Json::objectValue);
  root["type"] = entity.GetType();
  root["id"] = entity.GetId();
  root["instanceId"] = entity.GetInstanceId();
  root["version"] = entity.GetVersion();
  root["entryUrl"] = entity.GetEntryUrl();
  root["interceptUrl"] = entity.GetInterceptUrl();
  root["chainedWorkflow"] = entity.IsChainedWorkflow();
  root["onAbort"] = AbortActionText(entity.GetOnAbort());
  if (const InitialAuth* auth = entity.GetInitialAuth()) {
    Json::Value value(Json::objectValue);
    value["clientId"] = auth->GetClientId();
    value["scope"] = auth->GetScope();
    // An empty response type is written as the same default the reader uses for a missing one.
    value["responseType"] = auth->GetResponseType().empty() ? "token" : auth->GetResponseType();
    root["initialAuth"] = value;
  }
  if (const WorkflowDimensions* min = entity.GetMinDimensions())
    root["minDimensions"] = DimensionsJson(*min);
  if (const WorkflowDimensions* max = entity.GetMaxDimensions())
    root["maxDimensions"] = DimensionsJson(*max);
  // Absent initial dimensions and content are written as null, whereas absent minimum and maximum
  // dimensions are omitted altogether.
  if (const WorkflowDimensions* initial = entity.GetInitialDimensions())
    root["initialDimensions"] = DimensionsJson(*initial);
  else
    root["initialDimensions"] = Json::Value(Json::nullValue);
  if (!entity.GetInitialContent().empty())
    root["initialContent"] = entity.GetInitialContent();
  else
    root["initialContent"] = Json::Value(Json::nullValue);
  // The nested workflow is written with the values it inherited when it was read, so those appear
  // at both levels of the text.
  if (const auto& post = entity.GetPostAuthWorkflow())
    root["postAuthWorkflow"] = EntityJson(*post);
  return root;
}

}  // namespace

bool WorkflowEntity::Serialize(std::string& text) const {
  try {
    // The caller's text is assigned only once the whole document is written, so a failure leaves
    // its old value in place.
    std::string written = WriteJsonText(EntityJson(*this));
    text = std::move(written);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace talvo::kvl::internal

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace talvo::kvl::internal {

// What the caller does when the user abandons a workflow's page. A value
// other than CONTINUE and RETRY counts as ABORT.
enum class WorkflowAbortAction : int32_t {
  ABORT = 0,
  CONTINUE = 1,
  RETRY = 2,
};

// The identity-service client and scope with which a workflow's entry page
// must be reached.
class InitialAuth {
 public:
  InitialAuth(std::string clientId, std::string scope, std::string responseType)
      : clientId_(std::move(clientId)),
        scope_(std::move(scope)),
        responseType_(std::move(responseType)) {}

  const std::string& GetClientId() const { return clientId_; }
  const std::string& GetScope() const { return scope_; }
  const std::string& GetResponseType() const { return responseType_; }

 private:
  std::string clientId_;
  std::string scope_;
  std::string responseType_;
};

class WorkflowDimensions {
 public:
  WorkflowDimensions(int32_t width, int32_t height) : width_(width), height_(height) {}

  int32_t GetWidth() const { return width_; }
  int32_t GetHeight() const { return height_; }

 private:
  int32_t width_;
  int32_t height_;
};

// A workflow document: the description of a page the application has to show
// (as a rule a sign-in page), where it starts and ends, its window sizes, what
// to do when it is abandoned and what follows it. Documents come from the
// workflow service, the identity service's jump address and the controller;
// this class is the one reader and writer of their format.
//
// Reading is lenient where the service may vary: a record (initialAuth, a
// dimensions record, the nested postAuthWorkflow) that does not read is left
// absent; only a malformed text member, onAbort, initialContent or
// chainedWorkflow, or a root that is neither an object nor null, fails the
// whole document. A nested postAuthWorkflow is completed from the document
// around it. Nothing here logs or throws.
//
// An entity is not locked: one thread changes it at a time; shared holders only
// read it.
class WorkflowEntity {
 public:
  // Note the order: instanceId before id. The optional records are taken over.
  WorkflowEntity(std::string type, std::string version, std::string instanceId, std::string id,
                 std::string entryUrl, std::string unauthenticatedEntryUrl,
                 std::string interceptUrl, bool chainedWorkflow, WorkflowAbortAction onAbort,
                 std::unique_ptr<InitialAuth> initialAuth, std::string initialContent,
                 std::unique_ptr<WorkflowDimensions> minDimensions,
                 std::unique_ptr<WorkflowDimensions> maxDimensions,
                 std::unique_ptr<WorkflowDimensions> initialDimensions,
                 std::shared_ptr<WorkflowEntity> postAuthWorkflow);
  WorkflowEntity(const WorkflowEntity&) = delete;
  WorkflowEntity& operator=(const WorkflowEntity&) = delete;

  // The entity of a document; `ok` true. Text that is not JSON or a document
  // that cannot be read gives null and `ok` false. JSON null gives an entity
  // with empty texts.
  static std::shared_ptr<WorkflowEntity> Parse(const std::string& text, bool& ok);

  // Writes the document with JsonCpp's default stream writer (members in byte
  // order, tab indentation): "initialDimensions" and "initialContent" are null
  // when absent or empty, the other records left out when absent, and
  // unauthenticatedEntryUrl never written. initialAuth is a nested object
  // {"clientId", "responseType", "scope"} ("token" for an empty response
  // type), so that the document reads back with it. False, leaving `text` as
  // it was, when the document cannot be written.
  bool Serialize(std::string& text) const;

  const std::string& GetType() const { return type_; }
  const std::string& GetVersion() const { return version_; }
  const std::string& GetId() const { return id_; }
  const std::string& GetInstanceId() const { return instanceId_; }
  const std::string& GetEntryUrl() const { return entryUrl_; }
  const std::string& GetUnauthenticatedEntryUrl() const { return unauthenticatedEntryUrl_; }
  const std::string& GetInterceptUrl() const { return interceptUrl_; }
  bool IsChainedWorkflow() const { return chainedWorkflow_; }
  WorkflowAbortAction GetOnAbort() const { return onAbort_; }
  const std::string& GetInitialContent() const { return initialContent_; }
  // Null when absent.
  const InitialAuth* GetInitialAuth() const { return initialAuth_.get(); }
  const WorkflowDimensions* GetMinDimensions() const { return minDimensions_.get(); }
  const WorkflowDimensions* GetMaxDimensions() const { return maxDimensions_.get(); }
  const WorkflowDimensions* GetInitialDimensions() const { return initialDimensions_.get(); }
  const std::shared_ptr<WorkflowEntity>& GetPostAuthWorkflow() const { return postAuthWorkflow_; }

  void SetEntryUrl(const std::string& entryUrl) { entryUrl_ = entryUrl; }
  // Replaces initialAuth (null removes it).
  void SetInitialAuth(std::unique_ptr<InitialAuth> initialAuth) {
    initialAuth_ = std::move(initialAuth);
  }

  // Whether the entry page must be reached authenticated: an entry URL and an
  // initialAuth whose client id and scope are both set.
  bool HasInitialAuth() const;

 private:
  friend class WorkflowReader;

  std::string type_;
  std::string version_;
  std::string id_;
  std::string instanceId_;
  std::string entryUrl_;
  std::string unauthenticatedEntryUrl_;
  std::string interceptUrl_;
  bool chainedWorkflow_;
  WorkflowAbortAction onAbort_;
  std::unique_ptr<InitialAuth> initialAuth_;
  std::string initialContent_;
  std::unique_ptr<WorkflowDimensions> minDimensions_;
  std::unique_ptr<WorkflowDimensions> maxDimensions_;
  std::unique_ptr<WorkflowDimensions> initialDimensions_;
  std::shared_ptr<WorkflowEntity> postAuthWorkflow_;
};

}  // namespace talvo::kvl::internal
